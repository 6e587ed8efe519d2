// The rows of navigations that did not end in a file: an address that could
// not be opened, and one that opened a web page.
#pragma once

#include <functional>
#include <string>

namespace Gtk {
class Window;
}

namespace platform {

class DownloadRow;
class DownloadsWindow;

// Adds its rows to `window`, which keeps them for as long as it exists, and
// outlives this object.
class NavigationRows {
 public:
  // `parent` gives the window that the desktop's browser is opened for.
  NavigationRows(DownloadsWindow& window, std::function<Gtk::Window*()> parent);
  NavigationRows(const NavigationRows&) = delete;
  NavigationRows& operator=(const NavigationRows&) = delete;

  // A row saying that `address` could not be opened, and why.
  void not_opened(const std::string& address, const std::string& reason);
  // A row saying that `address` opened a web page, with buttons to open it
  // in the desktop's browser and to `stop` it.
  void page_opened(const std::string& address, std::function<void()> stop);
  // Marks the row of the page last opened as left, with why.
  void page_left(const std::string& why);

 private:
  DownloadsWindow& m_window;
  std::function<Gtk::Window*()> m_parent;
  DownloadRow* m_page = nullptr;  // the row of the page shown, which the window holds
};

}  // namespace platform
