#include "app/runtime.h"

#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "commands/download.h"
#include "commands/resolve.h"
#include "platform/download/download_list.h"
#include "platform/gtk/first_frame.h"
#include "platform/http/http_fetch.h"
#include "ui/main_window.h"

namespace app::runtime {
namespace {

constexpr char application_id[] = "org.valdrune.Valdrune";
constexpr char program_name[] = "valdrune";

// What the run-time layer keeps for the run.
std::vector<ExitRoutine> s_exit_routines;
Glib::RefPtr<Gtk::Application> s_application;
std::unique_ptr<ui::MainWindow> s_start_window;
std::unique_ptr<platform::AfterFirstFrame> s_continue_earlier;

[[noreturn]] void fatal_error(const char* message) {
  std::fprintf(stderr, "%s: %s\n", program_name, message);
  // The routines never run after a fatal error.
  s_exit_routines.clear();
  std::exit(255);
}

void run_exit_routines() {
  // Taken out of the list first, so that each runs at most once however the
  // end is reached.
  const std::vector<ExitRoutine> routines = std::exchange(s_exit_routines, {});
  for (ExitRoutine routine : routines) routine();
}

}  // namespace

void initialise_program_data() {
  // The name the desktop matches the window with (WM_CLASS on X11).
  g_set_prgname(program_name);
  g_set_application_name("Valdrune");
  // Creating the application would end the process itself when the display
  // cannot be opened; asking first leaves that failure for the start window
  // to report.
  if (!gtk_init_check()) return;
  // Every start is a window of its own: no hand-over to a running instance.
  s_application = Gtk::Application::create(application_id, Gio::Application::Flags::NON_UNIQUE);
}

void register_exit_routine(ExitRoutine routine) {
  if (std::find(s_exit_routines.begin(), s_exit_routines.end(), routine) == s_exit_routines.end())
    s_exit_routines.push_back(routine);
}

void load_start_window(download::DownloadList& downloads) {
  if (!s_application) fatal_error("cannot create the main window: no display could be opened");
  if (!s_application->register_application())
    fatal_error("cannot create the main window: the application could not be registered");

  // The icon comes with the program, under the application's resource path,
  // so the window shows it whether the program is installed or not.
  Gtk::Window::set_default_icon_name(application_id);
  s_start_window =
      std::make_unique<ui::MainWindow>(&commands::onResolveClicked, &commands::onDownloadClicked,
                                       &commands::query_address, &downloads);
  s_application->add_window(*s_start_window);
  // Downloads that an earlier run left unfinished continue by themselves
  // once the window is on the screen: the start does not wait for them.
  s_continue_earlier = std::make_unique<platform::AfterFirstFrame>(
      *s_start_window, [&downloads] { downloads.continue_unfinished(); });
  // Activating the application, as a desktop launcher may, shows the window.
  s_application->signal_activate().connect([] {
    if (s_start_window) s_start_window->present();
  });
  s_start_window->present();
}

void run_event_loop() {
  if (!s_start_window) return;
  // The application runs until its last window is gone; it takes no command
  // line.
  s_application->run(0, nullptr);
  // The window and what shows the downloads go before the list of them.
  s_continue_earlier.reset();
  s_start_window.reset();
}

int run_program(int (*start)()) {
  const int status = start();
  s_continue_earlier.reset();
  s_start_window.reset();
  run_exit_routines();
  platform::end_http_session();
  s_application.reset();
  return status;
}

}  // namespace app::runtime
