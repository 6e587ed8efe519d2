#include "platform/web/downloads.h"

#include <giomm/file.h>
#include <glibmm/miscutils.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/dialog.h>
#include <gtkmm/scrolledwindow.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/text.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/file_name.h"
#include "platform/web/progress_window.h"
#include "platform/web/raw_header.h"

namespace platform {
namespace {

constexpr char partial_suffix[] = ".part";
// The downloads window grows with its rows up to this height, then scrolls.
constexpr int max_rows_height = 420;

// The user's Downloads folder: where the desktop's settings say, else
// ~/Downloads if it exists, else the home folder.
std::string downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder && std::string_view(folder) != g_get_home_dir())
    return folder;
  const std::filesystem::path fallback = std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code error;
  return std::filesystem::is_directory(fallback, error) ? fallback.string() : g_get_home_dir();
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Empty when the body arrived whole, as far as the response tells; otherwise
// what to tell the user.
std::string missing_bytes(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return {};
  const guint64 announced = webkit_uri_response_get_content_length(response);
  const guint64 received = webkit_download_get_received_data_length(download);
  // With a content coding the length counts the coded bytes, not the file's.
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (announced == 0 || received >= announced ||
      (headers && soup_message_headers_get_one(headers, "Content-Encoding")))
    return {};
  return "连接中断，只收到 " + format_size(received) + "，共 " + format_size(announced);
}

// What WebKit puts in place of bytes it cannot read as UTF-8.
constexpr char replacement_character[] = "\xEF\xBF\xBD";

}  // namespace

// One download, from the moment WebKit starts it.  The signal handlers get
// the transfer as their data and are disconnected when it goes.
struct Downloads::Transfer {
  Downloads* owner;
  WebKitDownload* download;  // a reference of our own
  std::string destination;   // the chosen path, empty until chosen
  DownloadRow* row = nullptr;
  gint64 started_us = 0;
  bool failed = false;
  bool ended = false;

  Transfer(Downloads* owner, WebKitDownload* download)
      : owner(owner), download(WEBKIT_DOWNLOAD(g_object_ref(download))) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    g_signal_handlers_disconnect_by_data(download, this);
    g_object_unref(download);
  }
  std::string partial() const { return destination + partial_suffix; }
};

Downloads::Downloads(WebKitNetworkSession* session, std::function<Gtk::Window*()> parent)
    : m_session(session),
      m_parent(std::move(parent)),
      m_cancellable(g_cancellable_new()),
      m_list(Gtk::Orientation::VERTICAL, 0) {
  m_asker = [this](Gtk::Window* window, const std::string& name, DestinationAnswer answer) {
    ask_with_dialog(window, name, std::move(answer));
  };

  m_window.set_title("下载");
  m_window.set_titlebar(m_titlebar);
  m_window.set_default_size(440, -1);
  m_window.set_hide_on_close(true);
  make_accessible(m_window);
  auto* scroller = m_scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(max_rows_height);
  scroller->set_child(m_list);
  m_window.set_child(*scroller);
  // After a row is added the list follows its end as the rows are laid out,
  // until the user scrolls away from it.
  const auto adjustment = scroller->get_vadjustment();
  adjustment->signal_changed().connect([this, adjustment] {
    if (!m_scroll_to_newest) return;
    m_scrolling = true;
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    m_scrolling = false;
  });
  adjustment->signal_value_changed().connect([this, adjustment] {
    if (!m_scrolling &&
        adjustment->get_value() < adjustment->get_upper() - adjustment->get_page_size() - 1)
      m_scroll_to_newest = false;
  });

  g_signal_connect(session, "download-started", G_CALLBACK(&Downloads::on_download_started), this);
}

void Downloads::on_download_started(WebKitNetworkSession*, WebKitDownload* download,
                                    Downloads* self) {
  auto transfer = std::make_shared<Transfer>(self, download);
  self->m_transfers.push_back(transfer);
  // Written under a temporary name: the user's own file is replaced only by
  // the rename at the end, after the dialog has confirmed it.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(&Downloads::on_decide_destination),
                   transfer.get());
  g_signal_connect(download, "received-data", G_CALLBACK(&Downloads::on_received_data),
                   transfer.get());
  g_signal_connect(download, "failed", G_CALLBACK(&Downloads::on_failed), transfer.get());
  g_signal_connect(download, "finished", G_CALLBACK(&Downloads::on_finished), transfer.get());
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, Transfer* t) {
  // The answer may come after the transfer has gone (the window closed
  // while the dialog was open); the weak reference tells.
  std::weak_ptr<Transfer> weak;
  for (const auto& held : t->owner->m_transfers)
    if (held.get() == t) weak = held;
  const std::string name = suggested ? suggested : "";
  WebKitURIResponse* response = webkit_download_get_response(download);
  // A name that WebKit could not decode has lost its bytes on the way: they
  // are read once more from the server, to be decoded as GB18030.
  if (name.find(replacement_character) != std::string::npos && response) {
    head_content_disposition_async(webkit_uri_response_get_uri(response), t->owner->m_cancellable,
                                   [weak, name](std::optional<std::string> disposition) {
                                     const auto transfer = weak.lock();
                                     if (!transfer || transfer->ended) return;
                                     std::optional<std::string> decoded;
                                     if (disposition) decoded = gb18030_file_name(*disposition);
                                     ask_destination(weak, decoded.value_or(name));
                                   });
    return TRUE;
  }
  ask_destination(weak, name);
  return TRUE;  // the destination is set when the user answers
}

void Downloads::ask_destination(const std::weak_ptr<Transfer>& weak, const std::string& name) {
  const auto t = weak.lock();
  if (!t) return;
  t->owner->m_asker(t->owner->m_parent(), name, [weak](std::optional<std::string> path) {
    const auto transfer = weak.lock();
    if (!transfer || transfer->ended) return;
    if (path)
      transfer->owner->start(transfer, *path);
    else
      webkit_download_cancel(transfer->download);  // nothing written
  });
}

void Downloads::on_received_data(WebKitDownload* download, guint64, Transfer* t) {
  if (!t->row) return;
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 total = response ? webkit_uri_response_get_content_length(response) : 0;
  const guint64 received = webkit_download_get_received_data_length(download);
  const double seconds = static_cast<double>(g_get_monotonic_time() - t->started_us) / 1e6;
  t->row->show_progress(received, total,
                        seconds > 0.2 ? static_cast<double>(received) / seconds : 0.0);
}

void Downloads::on_failed(WebKitDownload*, GError* error, Transfer* t) {
  t->failed = true;
  if (!t->destination.empty()) remove_quietly(t->partial());
  if (!t->row) return;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    t->row->show_cancelled();
  else
    t->row->show_failed(reason_for_error(error));
}

// Emitted at the end of every download, after "failed" if it failed.
void Downloads::on_finished(WebKitDownload* download, Transfer* t) {
  t->ended = true;
  if (t->failed || t->destination.empty()) return;
  // WebKit reports a connection closed before the announced length as a
  // finished download; a truncated file is a failure all the same.
  if (const std::string shortfall = missing_bytes(download); !shortfall.empty()) {
    remove_quietly(t->partial());
    if (t->row) t->row->show_failed(shortfall);
    return;
  }
  std::error_code error;
  std::filesystem::rename(t->partial(), t->destination, error);
  if (error) {
    remove_quietly(t->partial());
    if (t->row) t->row->show_failed(error.message());
  } else if (t->row) {
    t->row->show_saved(t->destination);
  }
}

Downloads::~Downloads() {
  g_cancellable_cancel(m_cancellable);
  g_object_unref(m_cancellable);
  g_signal_handlers_disconnect_by_data(m_session, this);
  for (const auto& transfer : m_transfers) {
    if (transfer->ended) continue;
    // Nothing of ours may run from here on: disconnect, then cancel.
    g_signal_handlers_disconnect_by_data(transfer->download, transfer.get());
    webkit_download_cancel(transfer->download);
    if (!transfer->destination.empty()) remove_quietly(transfer->partial());
  }
  for (const auto& dialog : m_open_dialogs) dialog->hide();
}

std::vector<const DownloadRow*> Downloads::rows() const {
  std::vector<const DownloadRow*> rows;
  for (const Gtk::Widget* child = m_list.get_first_child(); child;
       child = child->get_next_sibling())
    if (const auto* row = dynamic_cast<const DownloadRow*>(child)) rows.push_back(row);
  return rows;
}

void Downloads::show_not_opened(const std::string& address, const std::string& reason) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_not_opened(reason);
  add_row(*row);
}

DownloadRow* Downloads::show_web_page(const std::string& address, std::function<void()> stop) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_web_page(
      [this, address] {
        Gtk::Window* parent = m_parent();
        gtk_show_uri(parent ? parent->gobj() : nullptr, address.c_str(), GDK_CURRENT_TIME);
      },
      std::move(stop));
  add_row(*row);
  return row;
}

void Downloads::add_row(DownloadRow& row) {
  m_list.append(row);
  // A scrolled window keeps the height it was first given; asking for the
  // rows' natural height, up to the limit, makes the window grow with them.
  int minimum = 0, natural = 0, ignored = 0;
  const int width = m_scroller->get_width() > 0 ? m_scroller->get_width() : 440;
  m_list.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, ignored, ignored);
  m_scroller->set_min_content_height(std::min(natural, max_rows_height));
  m_scroll_to_newest = true;
  show_progress_window();
}

void Downloads::ask_with_dialog(Gtk::Window* parent, const std::string& file_name,
                                DestinationAnswer answer) {
  // The desktop's own save dialog (through the portal where there is one).
  // GTK 4 asks before it lets the user pick a file that exists.
  auto dialog =
      Gtk::FileChooserNative::create("保存文件", Gtk::FileChooser::Action::SAVE, "保存", "取消");
  if (parent) dialog->set_transient_for(*parent);
  dialog->set_modal(true);
  dialog->set_current_folder(Gio::File::create_for_path(downloads_folder()));
  dialog->set_current_name(file_name);
  m_open_dialogs.push_back(dialog);
  Gtk::FileChooserNative* raw = dialog.get();
  dialog->signal_response().connect([this, raw, answer](int response) {
    std::optional<std::string> path;
    if (response == static_cast<int>(Gtk::ResponseType::ACCEPT) && raw->get_file())
      path = raw->get_file()->get_path();
    // Dropping our reference last, after the answer: the dialog is done.
    auto keep = std::find_if(m_open_dialogs.begin(), m_open_dialogs.end(),
                             [raw](const auto& d) { return d.get() == raw; });
    Glib::RefPtr<Gtk::FileChooserNative> self = *keep;
    m_open_dialogs.erase(keep);
    answer(path);
  });
  dialog->show();
}

void Downloads::start(const std::shared_ptr<Transfer>& transfer, const std::string& destination) {
  transfer->destination = destination;
  transfer->started_us = g_get_monotonic_time();
  auto* row = Gtk::make_managed<DownloadRow>(
      Glib::path_get_basename(destination),
      [download = transfer->download] { webkit_download_cancel(download); });
  transfer->row = row;
  webkit_download_set_destination(transfer->download, transfer->partial().c_str());
  add_row(*row);
}

void Downloads::show_progress_window() {
  if (Gtk::Window* parent = m_parent()) m_window.set_transient_for(*parent);
  m_window.present();
}

}  // namespace platform
