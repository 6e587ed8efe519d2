/*
 * Blocks the caller on a nested main loop, polling the view's downloads every 5 ms until the
 * newest row stops running.
 */
#include "bench/download_wait.h"

#include <glibmm/main.h>

#include "platform/web/downloads.h"
#include "ui/main_window.h"

namespace bench {

bool wait_for_download(ui::MainWindow& window, std::size_t downloads_before) {
  auto loop = Glib::MainLoop::create();
  bool saved = false;
  auto poll = Glib::signal_timeout().connect(
      [&] {
        platform::Downloads* downloads = window.browser_view().downloads();
        // No list yet, or no row past the earlier count: keep polling.
        if (!downloads || downloads->rows().size() <= downloads_before) return true;
        const auto state = downloads->rows().back()->state();
        if (state == platform::DownloadRow::State::running) return true;
        // Any ended state other than saved counts as failure.
        saved = state == platform::DownloadRow::State::saved;
        loop->quit();
        return false;
      },
      5);
  loop->run();
  return saved;
}

}  // namespace bench
