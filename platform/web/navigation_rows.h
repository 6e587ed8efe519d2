// The rows of navigations that did not end in a file: one that has had no
// answer yet, an address that could not be opened, and one that opened a
// web page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web/pending_navigation.h"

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
  // The row of the navigation to `address` (resolved from `share_page`,
  // or empty) while it has had no answer; see NavigationRow.
  std::unique_ptr<NavigationRow> watch(const std::string& address, const std::string& share_page,
                                       NavigationRow::Actions actions);

  // How to navigate again when a navigation's row asks (重试, 继续): as
  // the view's navigate() does.
  void set_navigator(
      std::function<void(const std::string& address, const std::string& share_page)> navigate) {
    m_navigate = std::move(navigate);
  }
  // When a navigation's row shows and says that the host sends nothing (a
  // second and 30 s unless a test says otherwise).
  void set_timing(NavigationTiming timing) { m_timing = timing; }

 private:
  DownloadsWindow& m_window;
  std::function<Gtk::Window*()> m_parent;
  DownloadRow* m_page = nullptr;  // the row of the page shown, which the window holds
  std::function<void(const std::string& address, const std::string& share_page)> m_navigate;
  NavigationTiming m_timing;
  // The row whose 重试 or 继续 asked for the navigation to this address;
  // that navigation's row is this one again.
  DownloadRow* m_retried_row = nullptr;
  std::string m_retried_address;
};

}  // namespace platform
