/*
 * Creates the downloads window's rows for navigations that ended in no file and hands each row to
 * the window, which owns it. It remembers the last web page row, so that page_left can mark it. It
 * also remembers the row whose retry asked for a navigation, so that watch can give that same row
 * to the PendingNavigation for the same address.
 */
#include "platform/web/navigation_rows.h"

#include <gtkmm/window.h>

#include <utility>

#include "platform/web/download_row.h"
#include "platform/web/downloads_window.h"

namespace platform {

NavigationRows::NavigationRows(DownloadsWindow& window, std::function<Gtk::Window*()> parent)
    : m_window(window), m_parent(std::move(parent)) {}

void NavigationRows::not_opened(const std::string& address, const std::string& reason) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_not_opened(reason);
  m_window.add_row(*row);
}

void NavigationRows::page_opened(const std::string& address, std::function<void()> stop) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_web_page(
      [this, address] {
        Gtk::Window* parent = m_parent();
        // When there is no parent window, the browser is opened without one.
        gtk_show_uri(parent ? parent->gobj() : nullptr, address.c_str(), GDK_CURRENT_TIME);
      },
      std::move(stop));
  m_window.add_row(*row);
  m_page = row;
}

void NavigationRows::page_left(const std::string& why) {
  // m_page is cleared after one call, so a second page_left does nothing.
  if (m_page) m_page->show_page_left(why);
  m_page = nullptr;
}

std::unique_ptr<NavigationRow> NavigationRows::watch(const std::string& address,
                                                     const std::string& share_page,
                                                     NavigationRow::Actions actions) {
  // The remembered row is cleared on every watch, so only the very next navigation can reuse it,
  // and only when the addresses match.
  DownloadRow* taken_over = std::exchange(m_retried_row, nullptr);
  if (m_retried_address != address) taken_over = nullptr;
  auto retry = [this, address, share_page](DownloadRow& row) {
    // Until the next navigation takes the row, its 取消 only ends it.
    row.set_on_cancel([&row] { row.show_cancelled(); });
    m_retried_row = &row;
    m_retried_address = address;
    // With no navigator set, the row is still remembered, but no navigation starts.
    if (m_navigate) m_navigate(address, share_page);
  };
  return std::make_unique<PendingNavigation>(m_window, address, m_timing, std::move(actions),
                                             std::move(retry), taken_over);
}

}  // namespace platform
