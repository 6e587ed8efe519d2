// The download command: hands the address of the last resolve to the web view.
#pragma once

namespace ui {
class MainWindow;
}

namespace commands {

// Runs when 按钮2 ("下载") is clicked.  Asks 超文本浏览框1 to load
// resolvedAddress (the empty address before any resolve) and returns at once;
// what the view does with it, show a page or offer the file for saving, is
// its own.  The content of 编辑框2 plays no part.
void onDownloadClicked(ui::MainWindow& window);

}  // namespace commands
