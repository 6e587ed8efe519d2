#include "platform/web/webkit_transfers.h"

#include <unistd.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <system_error>

#include "platform/text.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/file_name.h"
#include "platform/web/raw_header.h"

namespace platform {
namespace {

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

// What the rest of the file would be asked with, taken while the view that
// made the answer is still there.
download::Source source_of(WebKitDownload* download, const std::string& user_agent) {
  download::Source source;
  source.user_agent = user_agent;
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) source.requested = uri;
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return source;
  source.url = webkit_uri_response_get_uri(response);
  if (const char* type = webkit_uri_response_get_mime_type(response)) source.content_type = type;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    if (const char* etag = soup_message_headers_get_one(headers, "ETag"))
      source.validator.etag = etag;
    if (const char* date = soup_message_headers_get_one(headers, "Last-Modified"))
      source.validator.last_modified = date;
    // A coded body's length is not the file's, and WebKit writes it
    // decoded.
    if (const char* coding = soup_message_headers_get_one(headers, "Content-Encoding"))
      source.content_coding = coding;
    else
      source.validator.length = webkit_uri_response_get_content_length(response);
  }
  return source;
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

// One WebKit download.  Its signal handlers get the transfer as their data
// and are disconnected when it ends or goes.
class WebKitTransfer final : public download::FirstTransfer {
 public:
  WebKitTransfer(WebKitTransfers& owner, WebKitDownload* download)
      : m_owner(&owner), m_download(WEBKIT_DOWNLOAD(g_object_ref(download))) {
    owner.m_live.insert(this);
    // Written under a temporary name: the user's own file is replaced only
    // by the rename at the end, after the dialog has confirmed it.
    webkit_download_set_allow_overwrite(download, TRUE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), this);
    g_signal_connect(download, "created-destination", G_CALLBACK(&on_created_destination), this);
    g_signal_connect(download, "received-data", G_CALLBACK(&on_received_data), this);
    g_signal_connect(download, "failed", G_CALLBACK(&on_failed), this);
    g_signal_connect(download, "finished", G_CALLBACK(&on_finished), this);
  }
  WebKitTransfer(const WebKitTransfer&) = delete;
  WebKitTransfer& operator=(const WebKitTransfer&) = delete;

  ~WebKitTransfer() override { abandon(); }

  // Lets go of WebKit's download at once, stopping it if it still runs;
  // nothing is told.  WebKit deletes its own file; the part keeps what was
  // received.
  void abandon() {
    if (!m_download) return;
    // Nothing of ours may run from here on: disconnect, then cancel, once.
    g_signal_handlers_disconnect_by_data(m_download, this);
    if (!m_stopping && !m_cancelling) webkit_download_cancel(m_download);
    if (!m_incoming.empty()) remove_webkit_files(m_incoming);
    release();
  }

  void set_events(Events events) override { m_events = std::move(events); }

  void write_to(const std::string& destination, const std::string& part) override {
    if (!m_download) return;
    m_incoming = download::first_transfer_path(destination);
    m_part = part;
    // A file left under these names by a run that ended early must not
    // become part of this one.
    remove_webkit_files(m_incoming);
    webkit_download_set_destination(m_download, m_incoming.c_str());
  }

  void remove_leftovers(const std::string& destination) override {
    download::remove_first_transfer_leftovers(destination);
  }

  void stop() override {
    if (!m_download || m_stopping) return;
    m_stopping = true;
    webkit_download_cancel(m_download);
  }

  void cancel() override {
    if (!m_download) return;
    m_cancelling = true;
    webkit_download_cancel(m_download);
  }

  // The session goes: what runs is stopped (see ~WebKitTransfers).
  void forget_owner() {
    m_owner = nullptr;
    abandon();
  }

 private:
  void release() {
    g_signal_handlers_disconnect_by_data(m_download, this);
    g_object_unref(m_download);
    m_download = nullptr;
    if (m_owner) {
      m_owner->m_live.erase(this);
      if (m_owner->m_events.changed) m_owner->m_events.changed();
    }
  }

  void end(Ending ending, const std::string& reason) {
    if (!m_incoming.empty()) remove_webkit_files(m_incoming);
    WebKitTransfers* owner = m_owner;
    release();
    // Not handed over yet (no answer, or an address that failed before its
    // answer): the owner lets go of it, and nobody is told.
    if (owner && owner->m_unclaimed.count(this)) {
      owner->m_unclaimed.erase(this);  // destroys this transfer
      return;
    }
    // The list may let go of this transfer from inside its handler.
    const auto ended = std::move(m_events.ended);
    if (ended) ended(ending, reason);
  }

  // The answer has arrived.  What the rest would be asked with is taken
  // now, and the list asks the user where the file goes once the session
  // has given the cookies for its address and the file's name is known.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested,
                                        WebKitTransfer* self) {
    WebKitTransfers* owner = self->m_owner;
    if (!owner) return FALSE;
    self->m_source = source_of(download, owner->m_user_agent);
    self->m_name = suggested ? suggested : "";
    if (!self->m_source.url.empty()) {
      ++self->m_waiting;
      WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(owner->m_session);
      webkit_cookie_manager_get_cookies(cookies, self->m_source.url.c_str(), owner->m_cancellable,
                                        &on_cookies,
                                        new std::weak_ptr<WebKitTransfer*>(self->m_self));
    }
    WebKitURIResponse* response = webkit_download_get_response(download);
    // A name that WebKit could not decode has lost its bytes on the way:
    // they are read once more from the server, to be decoded as GB18030.
    if (self->m_name.find(replacement_character) != std::string::npos && response) {
      ++self->m_waiting;
      std::weak_ptr<WebKitTransfer*> weak = self->m_self;
      head_content_disposition_async(webkit_uri_response_get_uri(response), owner->m_cancellable,
                                     [weak](std::optional<std::string> disposition) {
                                       const auto held = weak.lock();
                                       if (!held) return;
                                       WebKitTransfer* self = *held;
                                       if (disposition)
                                         if (auto decoded = gb18030_file_name(*disposition))
                                           self->m_name = *decoded;
                                       self->answered();
                                     });
    }
    ++self->m_waiting;
    self->answered();
    return TRUE;  // the destination is set when the user answers
  }

  static void on_cookies(GObject* manager, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<WebKitTransfer*>> weak(
        static_cast<std::weak_ptr<WebKitTransfer*>*>(data));
    GList* list =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
    if (const auto held = weak->lock()) {
      WebKitTransfer* self = *held;
      self->m_source.cookies = cookie_header(list);
      self->answered();
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }

  // One of the lookups above has answered; after the last, the list takes
  // the transfer.
  void answered() {
    if (--m_waiting > 0 || !m_owner || !m_download) return;
    auto held = m_owner->m_unclaimed.find(this);
    if (held == m_owner->m_unclaimed.end()) return;
    std::unique_ptr<WebKitTransfer> self = std::move(held->second);
    m_owner->m_unclaimed.erase(held);
    // What was gathered goes with the transfer; the adapter keeps no copy.
    download::Source source = std::move(m_source);
    const std::string name = std::move(m_name);
    m_owner->m_to.download_started(std::move(self), std::move(source), name);
  }

  static void on_created_destination(WebKitDownload*, gchar* destination, WebKitTransfer* self) {
    if (!destination || self->m_part.empty()) return;
    // WebKit writes DEST.wkdownload and moves it over DEST at the end; the
    // part becomes a second name for whichever exists now.
    for (const std::string& written :
         {std::string(destination) + ".wkdownload", std::string(destination)}) {
      remove_quietly(self->m_part);
      if (link(written.c_str(), self->m_part.c_str()) == 0) return;
    }
  }

  static void on_received_data(WebKitDownload* download, guint64, WebKitTransfer* self) {
    if (self->m_events.progress)
      self->m_events.progress(webkit_download_get_received_data_length(download));
  }

  static void on_failed(WebKitDownload*, GError* error, WebKitTransfer* self) {
    self->m_failure = reason_for_error(error);
    self->m_failed = true;
    self->m_cancelled_by_webkit =
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  }

  // Emitted at the end of every download, after "failed" if it failed:
  // WebKit writes nothing more from here on.
  static void on_finished(WebKitDownload* download, WebKitTransfer* self) {
    if (self->m_cancelling) return self->end(Ending::cancelled, {});
    if (self->m_stopping) return self->end(Ending::stopped, {});
    if (self->m_failed)
      return self->end(self->m_cancelled_by_webkit ? Ending::cancelled : Ending::broken,
                       self->m_failure);
    // WebKit reports a connection closed before the announced length as a
    // finished download; the rest is still to come.
    const std::string shortfall = missing_bytes(download);
    // Where the file system has no hard links, the part was never made:
    // the file WebKit finished becomes the part instead.
    std::error_code error;
    if (!self->m_part.empty() && !std::filesystem::exists(self->m_part, error))
      std::filesystem::rename(self->m_incoming, self->m_part, error);
    self->end(shortfall.empty() ? Ending::whole : Ending::broken, shortfall);
  }

  WebKitTransfers* m_owner;
  WebKitDownload* m_download;  // a reference of our own until WebKit's part is over
  Events m_events;
  std::string m_incoming;
  std::string m_part;
  bool m_stopping = false;
  bool m_cancelling = false;
  bool m_failed = false;
  bool m_cancelled_by_webkit = false;
  std::string m_failure;
  download::Source m_source;
  std::string m_name;
  int m_waiting = 0;  // lookups that have not answered yet
  // What the lookups hold: they may answer after the transfer has gone.
  std::shared_ptr<WebKitTransfer*> m_self = std::make_shared<WebKitTransfer*>(this);
};

WebKitTransfers::WebKitTransfers(WebKitNetworkSession* session, std::string user_agent,
                                 WebEvents& events_to, Events events)
    : m_session(session),
      m_user_agent(std::move(user_agent)),
      m_to(events_to),
      m_events(std::move(events)),
      m_cancellable(g_cancellable_new()) {
  g_signal_connect(session, "download-started", G_CALLBACK(&on_download_started), this);
}

WebKitTransfers::~WebKitTransfers() {
  g_signal_handlers_disconnect_by_data(m_session, this);
  g_cancellable_cancel(m_cancellable);
  g_object_unref(m_cancellable);
  m_unclaimed.clear();
  // Those the list holds stop now; the list is told as usual.
  const std::set<WebKitTransfer*> live = m_live;
  for (WebKitTransfer* transfer : live) transfer->forget_owner();
  m_live.clear();
}

void WebKitTransfers::on_download_started(WebKitNetworkSession*, WebKitDownload* download,
                                          WebKitTransfers* self) {
  auto transfer = std::make_unique<WebKitTransfer>(*self, download);
  WebKitTransfer* raw = transfer.get();
  g_debug("download started");
  self->m_unclaimed.emplace(raw, std::move(transfer));
  if (self->m_events.started) self->m_events.started();
  if (self->m_events.changed) self->m_events.changed();
}

}  // namespace platform
