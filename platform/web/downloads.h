// What the web view does with a file it cannot show: asks where to save it,
// saves it safely, and shows how far it has got.
#pragma once

#include <gtkmm/window.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/download/resume_policy.h"
#include "platform/web/closing_question.h"
#include "platform/web/download_desktop.h"
#include "platform/web/download_row.h"
#include "platform/web/downloads_window.h"
#include "platform/web/save_dialog.h"
#include "platform/web/web_engine.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GCancellable GCancellable;

namespace platform {

// The downloads of the web view's network sessions.  For each, the user picks a
// destination in the desktop's save dialog (Cancel writes nothing; an
// existing file is replaced only after the dialog's own confirmation).  The
// file is written under the destination's name plus ".part" and renamed when
// complete, so a failed or cancelled download leaves nothing under the chosen
// name.  The first transfer is WebKit's own; when it breaks, the bytes it
// received stay in the part and the rest is asked of the same server (see
// download::DownloadJob), again after each break, with a wait in between.  A
// part left by an earlier run is continued when the same file is saved to
// the same place and the server still has that version.  A small window,
// transient for the view's window, shows a row per download.
//
// The downloads outlive the engine that started them: an idle engine is let
// go with its session while the window, its rows and the continuations stay,
// and the next engine attaches its own session.  WebKit is needed only until
// each first transfer has ended; a transfer then lets go of its WebKit
// download, and what follows (retries, 继续) runs through libcurl.
class Downloads {
 public:
  // `parent` gives the window that dialogs and the progress window belong to.
  explicit Downloads(std::function<Gtk::Window*()> parent);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  // Stops every download still running; what each received stays in its part
  // file, to be continued by a later download of the same file.
  ~Downloads();

  // Takes the downloads that `session` starts from now on; `user_agent` is
  // its views', sent again by the continuations.  A session attached before
  // is detached first.
  void attach(WebKitNetworkSession* session, std::string user_agent);
  // Lets go of the session and of every WebKit download.  A first transfer
  // still running is stopped (this only happens when the program ends): what
  // it received stays in its part.
  void detach();

  // Replaces the save dialog, e.g. by a test that answers by itself.
  void set_destination_asker(DestinationAsker asker) { m_asker = std::move(asker); }
  // Replaces what is told to the desktop; empty members keep the session's.
  void set_desktop(const DownloadDesktop& desktop) { m_desktop.replace(desktop); }
  // Called whenever what needs_webkit() answers may have changed.
  void set_on_activity(std::function<void()> on_activity) {
    m_on_activity = std::move(on_activity);
  }
  // A first transfer has not ended yet, or waits for its destination: the
  // session that runs it must stay.
  bool needs_webkit() const;
  // How long a transfer may receive nothing before it counts as broken; a
  // minute unless a test says otherwise.
  void set_stall_timeout(std::chrono::milliseconds timeout) { m_stall_timeout = timeout; }
  // Replaces the waits and number of attempts after a break.
  void set_retry_policy(const download::RetryPolicy& policy) { m_retry_policy = policy; }

  // Downloads that have neither been saved, nor failed, nor been cancelled.
  int unfinished() const;

  // The question asked when the view's window is closed while downloads
  // run; null before it was first asked.  Its two buttons answer with
  // Gtk::ResponseType::CANCEL (继续下载) and ACCEPT (退出).
  Gtk::Window* closing_question() { return m_question.dialog(); }

  Gtk::Window& progress_window() { return m_window; }
  // The rows of the progress window, oldest first.
  std::vector<const DownloadRow*> rows() const;

  // Shows a row saying that `address` could not be opened, and why.
  void show_not_opened(const std::string& address, const std::string& reason);
  // Shows a row saying that `address` opened a web page, with buttons to
  // open it in the desktop's browser and to stop it.  The row stays the
  // caller's to update (DownloadRow::show_page_left) while the window lives.
  DownloadRow* show_web_page(const std::string& address, std::function<void()> stop);

 private:
  struct Transfer;
  // WebKit's signals, with the manager or the transfer as their data.
  static void on_download_started(WebKitNetworkSession*, WebKitDownload* download, Downloads* self);
  static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, Transfer* t);
  static void ask_destination(const std::weak_ptr<Transfer>& transfer, const std::string& name);
  static void on_received_data(WebKitDownload* download, guint64, Transfer* t);
  static void on_failed(WebKitDownload*, GError* error, Transfer* t);
  static void on_finished(WebKitDownload*, Transfer* t);
  static void on_created_destination(WebKitDownload*, gchar* destination, Transfer* t);
  static gboolean on_stall_check(gpointer transfer);
  void show_state(Transfer& t);
  void start(const std::shared_ptr<Transfer>& transfer, const std::string& destination);
  // Adds a row at the end, lets the window grow with it and shows it.
  void add_row(DownloadRow& row);
  void update_busy();
  void tell_desktop(const Transfer& t);

  WebKitNetworkSession* m_session = nullptr;  // the attached one, if any
  std::function<Gtk::Window*()> m_parent;
  std::string m_user_agent;
  DestinationAsker m_asker;
  GCancellable* m_cancellable;  // ours: cancelled when the downloads go
  download::RetryPolicy m_retry_policy;
  std::chrono::milliseconds m_stall_timeout{std::chrono::minutes(1)};
  std::vector<std::shared_ptr<Transfer>> m_transfers;
  SaveDialogs m_save_dialogs;
  ClosingQuestion m_question;
  DownloadDesktopSession m_desktop;
  std::function<void()> m_on_activity;
  void activity() {
    if (m_on_activity) m_on_activity();
  }
  DownloadsWindow m_window;
};

}  // namespace platform
