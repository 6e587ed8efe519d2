// What the web view does with a file it cannot show: asks where to save it,
// saves it safely, and shows how far it has got.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/download_row.h"
#include "platform/web/web_engine.h"

typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GCancellable GCancellable;

namespace platform {

// The downloads of one network session.  For each, the user picks a
// destination in the desktop's save dialog (Cancel writes nothing; an
// existing file is replaced only after the dialog's own confirmation).  The
// file is written under the destination's name plus ".part" and renamed when
// complete, so a failed or cancelled download leaves nothing under the chosen
// name.  A small window, transient for the view's window, shows a row per
// download.
class Downloads {
 public:
  // `parent` gives the window that dialogs and the progress window belong to.
  Downloads(WebKitNetworkSession* session, std::function<Gtk::Window*()> parent);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;
  // Cancels every download still running and removes its partial file.
  ~Downloads();

  // Replaces the save dialog, e.g. by a test that answers by itself.
  void set_destination_asker(DestinationAsker asker) { m_asker = std::move(asker); }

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
  void ask_with_dialog(Gtk::Window* parent, const std::string& file_name, DestinationAnswer answer);
  void start(const std::shared_ptr<Transfer>& transfer, const std::string& destination);
  void show_progress_window();
  // Adds a row at the end, lets the window grow with it and shows it.
  void add_row(DownloadRow& row);

  WebKitNetworkSession* m_session;
  std::function<Gtk::Window*()> m_parent;
  DestinationAsker m_asker;
  GCancellable* m_cancellable;  // ours: cancelled when the downloads go
  std::vector<std::shared_ptr<Transfer>> m_transfers;
  std::vector<Glib::RefPtr<Gtk::FileChooserNative>> m_open_dialogs;
  Gtk::Window m_window;
  Gtk::HeaderBar m_titlebar;
  Gtk::Box m_list;
  Gtk::ScrolledWindow* m_scroller = nullptr;
  bool m_scroll_to_newest = false;
  bool m_scrolling = false;  // the list scrolls itself to its end
};

}  // namespace platform
