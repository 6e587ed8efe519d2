// A program for test_killed_download: it downloads one file as the program
// does, through the real main window and web view, with the save dialog
// answered by the destination on its command line, and runs until it is
// killed.  It keeps the record of unfinished downloads in
// $XDG_STATE_HOME/valdrune, as the program does.
//
//   download_until_killed SHARE_PAGE DESTINATION
//
// It types the share page into 编辑框1 and clicks 解析, then 下载.  It ends
// by itself only when something went wrong, with a line on stderr and
// status 1: the resolve gave no address, or the download stopped (saved,
// failed or cancelled) before anyone killed it.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands/download.h"
#include "commands/resolve.h"
#include "commands/resolved_address.h"
#include "platform/download/unfinished_list.h"
#include "platform/web/downloads.h"
#include "ui/main_window.h"

namespace {

// Tells why and ends at once: the test that started this program sees the
// status.  Nothing is tidied up, as when the program is killed.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "download_until_killed: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Emits the button's "clicked" signal, as a click with the pointer does.
void click(Gtk::Widget& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// Gives up when the download's row stops running.
bool watch_download(ui::MainWindow& window) {
  const platform::Downloads* downloads = window.browser_view().downloads();
  if (!downloads || downloads->rows().empty()) return true;
  const platform::DownloadRow& row = *downloads->rows().front();
  if (row.state() != platform::DownloadRow::State::running)
    give_up("the download stopped before it was killed: " + row.status_text());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_until_killed SHARE_PAGE DESTINATION\n");
    return 2;
  }
  const std::string page = argv[1];
  const std::string destination = argv[2];

  auto application = Gtk::Application::create("org.valdrune.tests.DownloadUntilKilled",
                                              Gio::Application::Flags::NON_UNIQUE);
  // The record of unfinished downloads goes where the program keeps it
  // ($XDG_STATE_HOME), so that a next start of the program continues it.
  download::DownloadList downloads(download::default_unfinished_folder());
  std::unique_ptr<ui::MainWindow> window;
  application->signal_activate().connect([&] {
    // Wired as the program wires it, so that the download keeps its share page.
    window =
        std::make_unique<ui::MainWindow>(&commands::onResolveClicked, &commands::onDownloadClicked,
                                         &commands::query_address, &downloads);
    window->browser_view().set_destination_asker(
        [destination](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
          answer(destination);
        });
    application->add_window(*window);
    window->present();
    // The clicks come from the loop, once the window is up: the resolve
    // waits for its answer in a loop of its own.
    Glib::signal_idle().connect_once([&] {
      window->write_content(ui::EditBox::编辑框1, page);
      click(window->control(ui::Control::按钮1));
      if (resolvedAddress.empty()) give_up("the resolve gave no address");
      click(window->control(ui::Control::按钮2));
      Glib::signal_timeout().connect([&] { return watch_download(*window); }, 100);
    });
  });
  // The command line is this program's own, not GTK's.
  return application->run(1, argv);
}
