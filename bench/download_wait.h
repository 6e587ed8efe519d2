// Waiting for a download of the real window's web view to end.
#pragma once

#include <cstddef>

namespace ui {
class MainWindow;
}

namespace bench {

// Runs the main loop until the view's newest download, the one after the
// first `downloads_before`, has ended; returns whether it was saved.
bool wait_for_download(ui::MainWindow& window, std::size_t downloads_before);

}  // namespace bench
