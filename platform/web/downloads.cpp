#include "platform/web/downloads.h"

#include <giomm/file.h>
#include <glibmm/miscutils.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/dialog.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/scrolledwindow.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/download/download_job.h"
#include "platform/text.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/file_name.h"
#include "platform/web/progress_window.h"
#include "platform/web/raw_header.h"

namespace platform {
namespace {

using download::DownloadJob;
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

// Removes both of WebKit's names for its file.  WebKit removes them too,
// but from its network process, later, or not at all when the program ends
// first.  The part, a name of its own for the same bytes, stays.
void remove_webkit_files(const std::string& incoming) {
  remove_quietly(incoming);
  remove_quietly(incoming + ".wkdownload");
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

// Where WebKit writes: a hidden name beside the part.  WebKit deletes its
// file when a transfer fails; the part is a second name for the same bytes
// (a hard link), so they survive.
std::string incoming_path(const std::string& destination) {
  const std::filesystem::path path(destination);
  return (path.parent_path() / ("." + path.filename().string() + ".incoming")).string();
}

// What a continuation needs of the first answer, taken while the view that
// made it is still there.
download::Source source_of(WebKitDownload* download, const std::string& user_agent) {
  download::Source source;
  source.user_agent = user_agent;
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return source;
  source.url = webkit_uri_response_get_uri(response);
  if (const char* type = webkit_uri_response_get_mime_type(response)) source.content_type = type;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    if (const char* etag = soup_message_headers_get_one(headers, "ETag"))
      source.validator.etag = etag;
    if (const char* date = soup_message_headers_get_one(headers, "Last-Modified"))
      source.validator.last_modified = date;
    // A coded body's length is not the file's.
    if (!soup_message_headers_get_one(headers, "Content-Encoding"))
      source.validator.length = webkit_uri_response_get_content_length(response);
  }
  return source;
}

// The application's action behind a notification: opens a folder in the
// desktop's file manager.  It stays for the run, as the module does.
constexpr char open_folder_action[] = "open-download-folder";

void open_folder(GSimpleAction*, GVariant* folder, gpointer) {
  gchar* uri = g_filename_to_uri(g_variant_get_string(folder, nullptr), nullptr, nullptr);
  if (uri) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
}

void send_notification(const DownloadNotice& notice) {
  GApplication* application = g_application_get_default();
  if (!application) return;
  if (!g_action_map_lookup_action(G_ACTION_MAP(application), open_folder_action)) {
    GSimpleAction* action = g_simple_action_new(open_folder_action, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(open_folder), nullptr);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
  }
  GNotification* notification = g_notification_new(notice.title.c_str());
  g_notification_set_body(notification, notice.body.c_str());
  g_notification_set_default_action_and_target(
      notification, (std::string("app.") + open_folder_action).c_str(), "s", notice.folder.c_str());
  g_application_send_notification(application, nullptr, notification);
  g_object_unref(notification);
}

std::string cookie_header(GList* cookies) {
  std::string header;
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (!header.empty()) header += "; ";
    header += std::string(soup_cookie_get_name(cookie)) + "=" + soup_cookie_get_value(cookie);
  }
  return header;
}

}  // namespace

// One download, from the moment WebKit starts it.  The signal handlers get
// the transfer as their data and are disconnected when it lets go of
// WebKit's download: once WebKit's transfer has ended, or when it goes.
struct Downloads::Transfer {
  Downloads* owner;
  WebKitDownload* download;  // a reference of our own until WebKit's part is over
  std::string destination;   // the chosen path, empty until chosen
  download::Source source;   // taken when the answer arrives
  std::unique_ptr<DownloadJob> job;
  DownloadRow* row = nullptr;
  GCancellable* cookies_asked;  // the cookie lookup, cancelled when the transfer goes
  gint64 started_us = 0;
  std::uint64_t size_at_start = 0;  // of the part, when the current phase began
  bool webkit_done = false;         // WebKit's own transfer is over
  bool cancelled_by_us = false;     // we stopped WebKit's transfer to continue a part
  gint64 last_data_us = 0;          // when WebKit's transfer last received something
  guint stall_check = 0;            // the timeout that looks for a stalled transfer

  Transfer(Downloads* owner, WebKitDownload* download)
      : owner(owner),
        download(WEBKIT_DOWNLOAD(g_object_ref(download))),
        cookies_asked(g_cancellable_new()) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (stall_check) g_source_remove(stall_check);
    g_cancellable_cancel(cookies_asked);
    g_object_unref(cookies_asked);
    release_download();
  }
  void release_download() {
    if (!download) return;
    g_signal_handlers_disconnect_by_data(download, this);
    g_object_unref(download);
    download = nullptr;
  }
  bool ended() const {
    return job ? job->state() == DownloadJob::State::saved ||
                     job->state() == DownloadJob::State::failed ||
                     job->state() == DownloadJob::State::cancelled
               : webkit_done;
  }
};

Downloads::Downloads(std::function<Gtk::Window*()> parent)
    : m_parent(std::move(parent)),
      m_cancellable(g_cancellable_new()),
      m_list(Gtk::Orientation::VERTICAL, 0) {
  m_asker = [this](Gtk::Window* window, const std::string& name, DestinationAnswer answer) {
    ask_with_dialog(window, name, std::move(answer));
  };
  set_desktop({});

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
    // The change comes while the viewport lays the list out, and GTK drops
    // the layout that the new value asks for then: the next frame does it.
    m_scroller->add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
      if (Gtk::Widget* viewport = m_list.get_parent()) viewport->queue_allocate();
      return false;
    });
  });
  adjustment->signal_value_changed().connect([this, adjustment] {
    if (!m_scrolling &&
        adjustment->get_value() < adjustment->get_upper() - adjustment->get_page_size() - 1)
      m_scroll_to_newest = false;
  });
}

void Downloads::attach(WebKitNetworkSession* session, std::string user_agent) {
  detach();
  m_session = session;
  m_user_agent = std::move(user_agent);
  g_signal_connect(session, "download-started", G_CALLBACK(&Downloads::on_download_started), this);
}

void Downloads::detach() {
  if (!m_session) return;
  g_signal_handlers_disconnect_by_data(m_session, this);
  m_session = nullptr;
  for (const auto& transfer : m_transfers) {
    if (!transfer->download) continue;
    // Nothing of ours may run from here on: disconnect, then cancel.  WebKit
    // deletes its own file; the part keeps what was received.  An answer
    // from the save dialog that comes later finds the transfer over.
    g_signal_handlers_disconnect_by_data(transfer->download, transfer.get());
    if (!transfer->webkit_done) {
      transfer->webkit_done = true;
      webkit_download_cancel(transfer->download);
      if (!transfer->destination.empty()) remove_webkit_files(incoming_path(transfer->destination));
    }
    transfer->release_download();
  }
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
  g_signal_connect(download, "created-destination", G_CALLBACK(&Downloads::on_created_destination),
                   transfer.get());
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, Transfer* t) {
  // The answer may come after the transfer has gone (the window closed
  // while the dialog was open); the weak reference tells.
  std::weak_ptr<Transfer> weak;
  for (const auto& held : t->owner->m_transfers)
    if (held.get() == t) weak = held;

  // The answer has arrived: what a continuation would need is taken now,
  // the cookies as soon as the session gives them.
  t->source = source_of(download, t->owner->m_user_agent);
  if (!t->source.url.empty()) {
    WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(t->owner->m_session);
    webkit_cookie_manager_get_cookies(
        cookies, t->source.url.c_str(), t->cookies_asked,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<Transfer>> weak(
              static_cast<std::weak_ptr<Transfer>*>(data));
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager),
                                                                 result, nullptr);
          if (const auto transfer = weak->lock()) {
            transfer->source.cookies = cookie_header(list);
            if (transfer->job) transfer->job->set_cookies(transfer->source.cookies);
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        },
        new std::weak_ptr<Transfer>(weak));
  }

  const std::string name = suggested ? suggested : "";
  WebKitURIResponse* response = webkit_download_get_response(download);
  // A name that WebKit could not decode has lost its bytes on the way: they
  // are read once more from the server, to be decoded as GB18030.
  if (name.find(replacement_character) != std::string::npos && response) {
    head_content_disposition_async(webkit_uri_response_get_uri(response), t->owner->m_cancellable,
                                   [weak, name](std::optional<std::string> disposition) {
                                     const auto transfer = weak.lock();
                                     if (!transfer || transfer->webkit_done) return;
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
    if (!transfer || transfer->webkit_done) return;
    if (path)
      transfer->owner->start(transfer, *path);
    else
      webkit_download_cancel(transfer->download);  // nothing written
  });
}

void Downloads::on_created_destination(WebKitDownload*, gchar* destination, Transfer* t) {
  if (!t->job || !destination) return;
  // WebKit writes DEST.wkdownload and moves it over DEST at the end; the
  // part becomes a second name for whichever exists now.
  const std::string part = t->job->part();
  for (const std::string& written :
       {std::string(destination) + ".wkdownload", std::string(destination)}) {
    remove_quietly(part);
    if (link(written.c_str(), part.c_str()) == 0) {
      t->job->part_created();
      return;
    }
  }
}

void Downloads::on_received_data(WebKitDownload* download, guint64, Transfer* t) {
  t->last_data_us = g_get_monotonic_time();
  if (!t->row) return;
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint64 total = response ? webkit_uri_response_get_content_length(response) : 0;
  const guint64 received = webkit_download_get_received_data_length(download);
  const double seconds = static_cast<double>(g_get_monotonic_time() - t->started_us) / 1e6;
  t->row->show_progress(received, total,
                        seconds > 0.2 ? static_cast<double>(received) / seconds : 0.0);
}

// WebKit waits for a silent server for ever; after the stall timeout its
// transfer is stopped and counts as broken, and the rest is asked for.
gboolean Downloads::on_stall_check(gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  if (t->webkit_done) {
    t->stall_check = 0;
    return G_SOURCE_REMOVE;
  }
  const auto silent = std::chrono::microseconds(g_get_monotonic_time() - t->last_data_us);
  if (silent < t->owner->m_stall_timeout) return G_SOURCE_CONTINUE;
  t->stall_check = 0;
  t->cancelled_by_us = true;
  t->webkit_done = true;
  webkit_download_cancel(t->download);
  remove_webkit_files(incoming_path(t->destination));
  t->job->first_transfer_ended(false, "连接超时");
  return G_SOURCE_REMOVE;
}

void Downloads::on_failed(WebKitDownload*, GError* error, Transfer* t) {
  t->webkit_done = true;
  if (!t->job || t->cancelled_by_us) return;
  remove_webkit_files(incoming_path(t->destination));
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    t->job->cancel();
  else
    t->job->first_transfer_ended(false, reason_for_error(error));
}

// Emitted at the end of every download, after "failed" if it failed.
// WebKit's part is over then: the transfer lets go of its download, and the
// session may go.
void Downloads::on_finished(WebKitDownload* download, Transfer* t) {
  Downloads* owner = t->owner;
  if (t->webkit_done || !t->job) {
    t->webkit_done = true;
    t->release_download();
    owner->activity();
    return;
  }
  t->webkit_done = true;
  // WebKit reports a connection closed before the announced length as a
  // finished download; the rest is still to come.
  const std::string shortfall = missing_bytes(download);
  // Where the file system has no hard links, the part was never made: the
  // file WebKit finished becomes the part instead.
  const std::string incoming = incoming_path(t->destination);
  if (!download::file_size(t->job->part())) {
    std::error_code ignored;
    std::filesystem::rename(incoming, t->job->part(), ignored);
  }
  remove_webkit_files(incoming);
  t->job->first_transfer_ended(shortfall.empty(), shortfall);
  t->release_download();
  owner->activity();
}

Downloads::~Downloads() {
  g_cancellable_cancel(m_cancellable);
  g_object_unref(m_cancellable);
  if (m_busy) m_desktop.set_busy(false, {});
  m_parent_closing.disconnect();
  m_question.reset();
  detach();
  // The jobs stop with their transfers, keeping their parts.
  m_transfers.clear();
  for (const auto& dialog : m_open_dialogs) dialog->hide();
}

// A continuation needs only the libcurl transfer of its job, and the
// window, the closing question and the desktop's inhibitor are this
// object's own: none of them keeps the session.
bool Downloads::needs_webkit() const {
  return !m_open_dialogs.empty() ||
         std::any_of(m_transfers.begin(), m_transfers.end(),
                     [](const auto& t) { return t->download != nullptr; });
}

int Downloads::unfinished() const {
  return static_cast<int>(std::count_if(m_transfers.begin(), m_transfers.end(),
                                        [](const auto& t) { return t->job && !t->ended(); }));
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
    activity();
  });
  dialog->show();
}

void Downloads::start(const std::shared_ptr<Transfer>& transfer, const std::string& destination) {
  Transfer* t = transfer.get();
  t->destination = destination;
  t->started_us = g_get_monotonic_time();
  // libcurl counts a stall in whole seconds.
  t->source.stall_timeout = std::chrono::ceil<std::chrono::seconds>(m_stall_timeout);
  t->job = std::make_unique<DownloadJob>(destination, t->source, m_retry_policy);
  auto* row = Gtk::make_managed<DownloadRow>(Glib::path_get_basename(destination), [t] {
    // Before the first transfer ends, stopping it is WebKit's to do; its
    // "failed" then cancels the job, which removes the part.
    if (!t->webkit_done)
      webkit_download_cancel(t->download);
    else
      t->job->cancel();
  });
  row->set_on_resume([t] { t->job->resume(); });
  t->row = row;
  add_row(*row);
  t->job->set_observer([this, t] { show_state(*t); });

  // A part of the same file, left here by an earlier run, is continued
  // instead of fetched again.
  const std::string part = t->job->part();
  const auto kept = download::load_validator(part);
  const auto size = download::file_size(part);
  if (kept && size && *size > 0 && kept->same_file(t->source.validator)) {
    t->cancelled_by_us = true;
    webkit_download_cancel(t->download);
    row->set_note("从上次中断处继续");
    t->job->resume();
  } else {
    webkit_download_set_destination(t->download, incoming_path(destination).c_str());
    t->last_data_us = g_get_monotonic_time();
    const auto every = std::clamp(m_stall_timeout / 4, std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(5000));
    t->stall_check =
        g_timeout_add(static_cast<guint>(every.count()), &Downloads::on_stall_check, t);
  }
  watch_parent_closing();
  update_busy();
}

void Downloads::set_desktop(const DownloadDesktop& desktop) {
  m_desktop = desktop;
  if (!m_desktop.set_busy)
    m_desktop.set_busy = [this](bool busy, const std::string& reason) {
      if (busy && !m_inhibited_application) {
        Gtk::Window* parent = m_parent();
        GtkApplication* application = parent ? gtk_window_get_application(parent->gobj()) : nullptr;
        if (!application) return;
        m_inhibit_cookie = gtk_application_inhibit(
            application, parent->gobj(),
            static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_LOGOUT |
                                                    GTK_APPLICATION_INHIBIT_SUSPEND),
            reason.c_str());
        if (m_inhibit_cookie) m_inhibited_application = GTK_APPLICATION(g_object_ref(application));
      } else if (!busy && m_inhibited_application) {
        gtk_application_uninhibit(m_inhibited_application, m_inhibit_cookie);
        g_object_unref(m_inhibited_application);
        m_inhibited_application = nullptr;
        m_inhibit_cookie = 0;
      }
    };
  if (!m_desktop.notify) m_desktop.notify = &send_notification;
}

// While a download runs, the session is asked not to log out or suspend.
void Downloads::update_busy() {
  const bool busy = unfinished() > 0;
  if (busy == m_busy) return;
  m_busy = busy;
  m_desktop.set_busy(busy, "正在下载文件");
}

bool Downloads::program_has_focus() {
  if (m_window.is_active() || (m_question && m_question->is_active())) return true;
  Gtk::Window* parent = m_parent();
  if (!parent) return false;
  if (parent->is_active()) return true;
  if (GtkApplication* application = gtk_window_get_application(parent->gobj()))
    for (GList* window = gtk_application_get_windows(application); window; window = window->next)
      if (gtk_window_is_active(GTK_WINDOW(window->data))) return true;
  return false;
}

// A download that ends while the user looks elsewhere is told to the
// desktop; activating the notification opens its folder.
void Downloads::tell_desktop(const Transfer& t) {
  if (program_has_focus()) return;
  const std::filesystem::path path(t.destination);
  DownloadNotice notice;
  notice.folder = path.parent_path().string();
  if (t.job->state() == DownloadJob::State::saved) {
    notice.title = "下载完成";
    notice.body = path.filename().string();
  } else {
    notice.title = "下载失败";
    notice.body = path.filename().string() + "：" + t.job->reason();
  }
  m_desktop.notify(notice);
}

// A job's state says nothing of whether WebKit is needed: telling the
// engine of every chunk received would keep an idle engine for as long as
// a continuation runs.
void Downloads::show_state(Transfer& t) {
  update_busy();
  if (!t.row) return;
  const DownloadJob& job = *t.job;
  switch (job.state()) {
    case DownloadJob::State::receiving:
      break;
    case DownloadJob::State::waiting: {
      const auto wait = job.policy().delay(job.attempt());
      t.row->show_retrying(job.reason(), job.attempt(), job.policy().attempts,
                           static_cast<int>((wait.count() + 999) / 1000));
      t.size_at_start = job.size();
      t.started_us = 0;
      break;
    }
    case DownloadJob::State::continuing: {
      if (job.started_over()) t.row->set_note("服务器不支持续传，已从头重新下载");
      const gint64 now = g_get_monotonic_time();
      if (t.started_us == 0 || job.size() < t.size_at_start) {
        t.started_us = now;
        t.size_at_start = job.size();
      }
      const double seconds = static_cast<double>(now - t.started_us) / 1e6;
      t.row->show_progress(
          job.size(), job.total(),
          seconds > 0.2 ? static_cast<double>(job.size() - t.size_at_start) / seconds : 0.0);
      break;
    }
    case DownloadJob::State::saved:
      t.row->show_saved(job.destination());
      tell_desktop(t);
      break;
    case DownloadJob::State::failed:
      t.row->show_failed(job.reason());
      if (job.resumable()) t.row->offer_resume();
      tell_desktop(t);
      break;
    case DownloadJob::State::cancelled:
      t.row->show_cancelled();
      break;
  }
}

// Closing the window that the downloads belong to would stop them: the
// user is asked first, as browsers do.
void Downloads::watch_parent_closing() {
  Gtk::Window* parent = m_parent();
  if (!parent || parent == m_watched_parent) return;
  m_parent_closing.disconnect();
  m_watched_parent = parent;
  m_parent_closing =
      parent->signal_close_request().connect([this] { return on_parent_close_request(); }, false);
}

bool Downloads::on_parent_close_request() {
  if (m_quitting || unfinished() == 0) return false;
  if (!m_question) {
    auto question = std::make_unique<Gtk::MessageDialog>(
        *m_watched_parent, "", false, Gtk::MessageType::QUESTION, Gtk::ButtonsType::NONE, true);
    question->set_secondary_text(
        "退出后，已收到的部分会保留；下次把同一文件下载到同一位置时，会从中断处继续。");
    question->add_button("继续下载", static_cast<int>(Gtk::ResponseType::CANCEL));
    question->add_button("退出", static_cast<int>(Gtk::ResponseType::ACCEPT));
    question->set_default_response(static_cast<int>(Gtk::ResponseType::CANCEL));
    question->set_hide_on_close(true);
    question->signal_response().connect([this](int response) {
      m_question->hide();
      if (response != static_cast<int>(Gtk::ResponseType::ACCEPT)) return;
      // The downloads stop with the program; their parts stay.
      m_quitting = true;
      if (m_watched_parent) m_watched_parent->close();
    });
    m_question = std::move(question);
  }
  static_cast<Gtk::MessageDialog&>(*m_question)
      .set_message("有 " + std::to_string(unfinished()) + " 个下载尚未完成");
  m_question->present();
  return true;
}

void Downloads::show_progress_window() {
  if (Gtk::Window* parent = m_parent()) m_window.set_transient_for(*parent);
  m_window.present();
}

}  // namespace platform
