// The program's downloads: where each goes, how far it has got, and the
// window that shows them.
#pragma once

#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/download/download.h"
#include "platform/web/closing_question.h"
#include "platform/web/download_desktop.h"
#include "platform/web/download_row.h"
#include "platform/web/downloads_window.h"
#include "platform/web/first_transfer.h"
#include "platform/web/pending_navigation.h"
#include "platform/web/save_dialog.h"
#include "platform/web/unfinished_downloads.h"
#include "platform/web/web_engine.h"

namespace platform {

// For each file the web view hands over, the user picks a destination in
// the desktop's save dialog (Cancel writes nothing; an existing file is
// replaced only after the dialog's own confirmation).  The file is written
// under the destination's name plus ".part" and renamed when complete, so
// a failed or cancelled download leaves nothing under the chosen name.  The
// first transfer is WebKit's own; when it breaks, the bytes it received
// stay in the part and the rest is asked of the same server (see
// download::Download), over several connections where it serves ranges,
// again after each break, with a wait in between.
// A part left by an earlier run is continued when the same file is saved
// to the same place and the server still has that version.  Where the list
// keeps a record of its unfinished downloads (keep_unfinished_in()), a later
// run continues them by itself (continue_unfinished()).  A small window
// beside the main window shows a row per download.
//
// The list belongs to the program, not to the web engine: it outlives
// every engine, and once a first transfer has ended what follows (retries,
// 继续) runs through libcurl without WebKit.
class Downloads : public DownloadList {
 public:
  // `parent` gives the window that dialogs belong to and that the downloads
  // window stands beside.
  explicit Downloads(std::function<Gtk::Window*()> parent);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  // Stops every download still running; what each received stays in its part
  // file, to be continued by a later download of the same file.
  ~Downloads() override;

  void add(std::unique_ptr<FirstTransfer> transfer, const download::Source& source,
           const std::string& suggested_name) override;
  void show_not_opened(const std::string& address, const std::string& reason) override;
  std::function<void(const std::string& why)> show_web_page(const std::string& address,
                                                            std::function<void()> stop) override;
  std::unique_ptr<NavigationRow> watch_navigation(const std::string& address,
                                                  NavigationRow::Actions actions) override;

  // Replaces the save dialog, e.g. by a test that answers by itself.
  void set_destination_asker(DestinationAsker asker) { m_asker = std::move(asker); }
  // Replaces what is told to the desktop; empty members keep the session's.
  void set_desktop(const DownloadDesktop& desktop) { m_desktop.replace(desktop); }
  // How long a transfer (the first one too) may receive nothing before it
  // counts as broken; the model's silence unless a test says otherwise.
  void set_stall_timeout(std::chrono::milliseconds timeout) { m_settings.silence = timeout; }
  // Replaces the waits and number of attempts after a break.
  void set_retry_policy(const download::RetryPolicy& policy) { m_settings.retry = policy; }
  // Replaces how the downloads go about their work (tests shorten waits);
  // settings without a way to refresh links keep the list's.
  void set_download_settings(const download::DownloadSettings& settings);
  // How a share page's address becomes the resolver's query: downloads
  // whose link expires ask it for a fresh one, with the resolve's request.
  // Without it they cannot.
  void set_link_query(std::function<std::string(std::string_view page)> query);
  // How to navigate again when a navigation's row asks (重试, 继续): as
  // the view's navigate() does.
  void set_navigator(
      std::function<void(const std::string& address, const std::string& share_page)> navigate) {
    m_navigate = std::move(navigate);
  }
  // When a navigation's row shows and says that the host sends nothing (a
  // second and 30 s unless a test says otherwise).
  void set_navigation_timing(NavigationTiming timing) { m_navigation_timing = timing; }
  // The view is asked to load `address`, resolved from `share_page` (empty
  // when it was not resolved): a download that this navigation starts
  // keeps the share page.
  void note_navigation(const std::string& address, const std::string& share_page);

  // Keeps the record of the unfinished downloads in `folder` from now on:
  // each download from the moment it has a part until it is saved or
  // cancelled, rewritten whenever that set or a download's source changes.
  void keep_unfinished_in(const std::string& folder);
  // Continues the downloads that an earlier run recorded in that folder,
  // through the program's own connections (WebKit is not needed): a row
  // each, running at once.  Those whose part has gone are left out without
  // a word.  A record that cannot be read is set aside, and a row says so.
  void continue_unfinished();

  // Downloads that have neither been saved, nor failed, nor been cancelled.
  int unfinished() const;

  // The question asked when the view's window is closed while downloads
  // run; null before it was first asked.  Its two buttons answer with
  // Gtk::ResponseType::CANCEL (继续下载) and ACCEPT (退出).
  Gtk::Window* closing_question() { return m_question.dialog(); }

  Gtk::Window& progress_window() { return m_window; }
  // The rows of the progress window, oldest first.
  std::vector<const DownloadRow*> rows() const;

 private:
  struct Entry;
  void start(Entry& entry, const std::string& destination);
  DownloadRow& add_row(Entry& entry);
  void note_unfinished(Entry& entry);
  void write_unfinished();
  void first_transfer_ended(Entry& entry);
  void show_state(Entry& entry);
  void update_busy();

  std::function<Gtk::Window*()> m_parent;
  DestinationAsker m_asker;
  download::DownloadSettings m_settings;
  // The last navigation's address and the share page it was resolved from.
  std::string m_navigated;
  std::string m_navigated_share_page;
  std::function<void(const std::string& address, const std::string& share_page)> m_navigate;
  NavigationTiming m_navigation_timing;
  // The row whose 重试 or 继续 asked for the navigation to this address;
  // that navigation's row is this one again.
  DownloadRow* m_retried_row = nullptr;
  std::string m_retried_address;
  std::vector<std::unique_ptr<Entry>> m_entries;
  UnfinishedDownloads m_unfinished;
  sigc::connection m_unfinished_write;  // a write of the record, due from the loop
  SaveDialogs m_save_dialogs;
  ClosingQuestion m_question;
  DownloadDesktopSession m_desktop;
  DownloadsWindow m_window;
};

}  // namespace platform
