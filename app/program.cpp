#include "app/program.h"

#include "app/runtime.h"
#include "commands/resolved_address.h"
#include "platform/download/download_list.h"

int programStart() {
  app::runtime::initialise_program_data();
  // resolvedAddress starts empty: there is nothing else to initialise.
  // Registered before any window exists, so it runs at every ordinary end.
  app::runtime::register_exit_routine(&releaseGlobals);
  // The downloads of the run, and the record in the user's state folder of
  // those that the next start continues: platform state that lives as long
  // as the program runs, owned here and handed to the window that shows it.
  download::DownloadList downloads(download::default_unfinished_folder());
  app::runtime::load_start_window(downloads);
  app::runtime::run_event_loop();
  return 0;
}

void releaseGlobals() {
  resolvedAddress.clear();
  resolvedAddress.shrink_to_fit();
}
