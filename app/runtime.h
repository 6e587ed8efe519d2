// The run-time layer: what the program asks of the platform to start, to run
// its window and to end.
#pragma once

namespace download {
class DownloadList;
}

namespace app::runtime {

using ExitRoutine = void (*)();

// Opens the display and prepares the application object.  Without a
// display it prepares nothing, and load_start_window() reports the failure.
void initialise_program_data();

// Adds `routine` to the routines run once, in order of registration, when the
// program ends normally.  A routine already in the list is not added again.
void register_exit_routine(ExitRoutine routine);

// Creates and shows the main window, which shows the downloads of
// `downloads` and, after its first frame, continues those an earlier run
// left.  `downloads` outlives the window.  When no window can be created (no
// display to open), prints one error line on stderr and ends the process with
// status 255 without running the exit routines; it does not return then.
void load_start_window(download::DownloadList& downloads);

// Dispatches events until the program's last window is closed, and lets go
// of the window.  Returns at once when there is no window.
void run_event_loop();

// Runs a whole program: `start`, then the exit routines in the order of
// registration, each once, then the end of the toolkit and the HTTP client.
// Returns the process's exit status.
int run_program(int (*start)());

}  // namespace app::runtime
