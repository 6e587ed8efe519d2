// What the user sees of the run's downloads: the downloads window with a
// row for each download of the list and for each navigation that ended in
// no file, the save question asked for each new file, the question before
// the main window closes, and what is told to the desktop.
#pragma once

#include <gtkmm/window.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/download/download_list.h"
#include "platform/web/closing_question.h"
#include "platform/web/download_desktop.h"
#include "platform/web/download_drawing.h"
#include "platform/web/download_row.h"
#include "platform/web/downloads_window.h"
#include "platform/web/navigation_rows.h"
#include "platform/web/save_dialog.h"
#include "platform/web/web_engine.h"
#include "platform/web/web_events.h"

namespace platform {

// For each file the web view hands over, the user picks a destination in
// the desktop's save dialog (Cancel writes nothing; an existing file is
// replaced only after the dialog's own confirmation), and the list takes
// the download from there (see download::DownloadList).  A small window
// beside the main window shows a row per download, which draws the
// download's model and keeps nothing of it but what is on screen.
//
// It shows `list`, which outlives it, and observes it while it exists;
// it receives the web engine's events, and outlives every engine.
class Downloads : public WebEvents, public download::DownloadList::Observer {
 public:
  // `parent` gives the window that dialogs belong to and that the downloads
  // window stands beside.
  Downloads(download::DownloadList& list, std::function<Gtk::Window*()> parent);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  ~Downloads() override;

  // The list it shows.
  download::DownloadList& list() { return m_list; }

  // Replaces the save dialog, e.g. by a test that answers by itself.
  void set_destination_asker(DestinationAsker asker) { m_asker = std::move(asker); }
  // Replaces what is told to the desktop; empty members keep the session's.
  void set_desktop(const DownloadDesktop& desktop) { m_desktop.replace(desktop); }

  // Downloads that have neither been saved, nor failed, nor been cancelled.
  int unfinished() const { return m_list.unfinished(); }

  // The question asked when the view's window is closed while downloads
  // run; null before it was first asked.  Its two buttons answer with
  // Gtk::ResponseType::CANCEL (继续下载) and ACCEPT (退出).
  Gtk::Window* closing_question() { return m_question.dialog(); }

  Gtk::Window& progress_window() { return m_window; }
  // The rows of the progress window, oldest first.
  std::vector<const DownloadRow*> rows() const;

  // The web engine's events.
  void download_started(std::unique_ptr<download::FirstTransfer> transfer, download::Source source,
                        const std::string& suggested_name) override;
  void navigation_failed(const std::string& address, const std::string& reason) override;
  void page_opened(const std::string& address, std::function<void()> stop) override;
  void page_left(const std::string& why) override;
  std::unique_ptr<NavigationRow> watch_navigation(const std::string& address,
                                                  NavigationRow::Actions actions) override;

  // How to navigate again when a navigation's row asks (重试, 继续): as
  // the view's navigate() does.
  void set_navigator(
      std::function<void(const std::string& address, const std::string& share_page)> navigate) {
    m_navigation_rows.set_navigator(std::move(navigate));
  }
  // When a navigation's row shows and says that the host sends nothing (a
  // second and 30 s unless a test says otherwise).
  void set_navigation_timing(NavigationTiming timing) { m_navigation_rows.set_timing(timing); }

  // The list's.
  void added(download::DownloadList::Id id, download::DownloadList::Origin origin,
             download::DownloadList::Renamed renamed) override;
  void changed(download::DownloadList::Id id) override;
  void set_aside(const download::SetAside& aside) override;

 private:
  // A download's row, and what it last drew.
  struct Shown {
    DownloadRow* row;  // held by the window
    DrawnState drawn;
  };

  void watch_closing();

  download::DownloadList& m_list;
  std::function<Gtk::Window*()> m_parent;
  DestinationAsker m_asker;
  SaveDialogs m_save_dialogs;
  ClosingQuestion m_question;
  DownloadDesktopSession m_desktop;
  DownloadsWindow m_window;
  NavigationRows m_navigation_rows;
  std::map<download::DownloadList::Id, Shown> m_shown;
};

}  // namespace platform
