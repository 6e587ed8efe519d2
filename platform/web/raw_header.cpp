#include "platform/web/raw_header.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <glibmm/main.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/http/main_loop_transfer.h"
#include "platform/http/system_proxy.h"
#include "platform/web/header_block.h"

namespace platform {
namespace {

constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr long max_redirects = 20;
constexpr long timeout_seconds = 10;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One HEAD request: the easy handle, the header lines of the last answer
// (an answer that redirects is followed and forgotten) and the transfer.
struct HeadRequest {
  std::unique_ptr<CURL, EasyCleanup> easy{curl_easy_init()};
  std::string head;
  std::optional<MainLoopTransfer> transfer;

  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<HeadRequest*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) self->head.clear();
    if (self->head.size() + line.size() > max_header_bytes) return 0;
    self->head.append(line);
    return line.size();
  }

  // False when the address is not one to ask.
  bool prepare(const std::string& uri) {
    if (!easy || !(uri.starts_with("http://") || uri.starts_with("https://"))) return false;
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(handle, CURLOPT_PROXY, system_proxy_for(uri).c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeadRequest::collect);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    transfer.emplace(handle);
    return true;
  }

  std::optional<std::string> disposition(CURLcode code) const {
    if (code != CURLE_OK || !head.starts_with("HTTP/")) return std::nullopt;
    return header_value(head, "Content-Disposition");
  }
};

// An asked request until it has answered or been cancelled.  A cancel
// comes from inside GCancellable's own signal, where its handler cannot be
// disconnected: the request goes from the main loop a moment later.
struct PendingHead {
  HeadRequest request;
  std::function<void(CURLcode code, const std::string& head)> done;
  GCancellable* cancellable = nullptr;  // a reference of our own, or none
  gulong cancelled_handler = 0;
  MainLoopSource release;

  ~PendingHead() {
    if (cancellable) {
      g_cancellable_disconnect(cancellable, cancelled_handler);
      g_object_unref(cancellable);
    }
  }

  static void on_cancelled(GCancellable*, PendingHead* self) {
    self->release = MainLoopSource(g_idle_add(
        [](gpointer data) {
          auto* pending = static_cast<PendingHead*>(data);
          pending->release.release();
          delete pending;
          return G_SOURCE_REMOVE;
        },
        self));
  }
};

}  // namespace

std::optional<std::string> head_content_disposition(const std::string& uri) {
  HeadRequest request;
  if (!request.prepare(uri)) return std::nullopt;
  return request.disposition(request.transfer->run());
}

namespace {

// Runs one HEAD request for `uri` on the main loop; `done` gets curl's
// result and the last answer's header lines there, unless `cancellable`
// is cancelled first.
void head_async(const std::string& uri, const std::string& user_agent, GCancellable* cancellable,
                std::function<void(CURLcode code, const std::string& head)> done) {
  if (cancellable && g_cancellable_is_cancelled(cancellable)) return;
  auto pending = std::make_unique<PendingHead>();
  if (!pending->request.prepare(uri)) {
    // Answered from the main loop all the same, never from inside the call.
    Glib::signal_idle().connect_once([done] { done(CURLE_URL_MALFORMAT, {}); });
    return;
  }
  if (!user_agent.empty())
    curl_easy_setopt(pending->request.easy.get(), CURLOPT_USERAGENT, user_agent.c_str());
  pending->done = std::move(done);
  if (cancellable) {
    pending->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    pending->cancelled_handler = g_cancellable_connect(
        cancellable, G_CALLBACK(&PendingHead::on_cancelled), pending.get(), nullptr);
  }
  PendingHead* self = pending.release();
  const bool started = self->request.transfer->start([self](CURLcode code) {
    // The request goes before the answer is handed on; nothing of it is
    // touched afterwards.
    std::unique_ptr<PendingHead> owned(self);
    if (owned->cancellable && g_cancellable_is_cancelled(owned->cancellable)) return;
    const std::string head = std::move(owned->request.head);
    const auto answer = std::move(owned->done);
    owned.reset();
    answer(code, head);
  });
  if (!started) {
    const auto answer = std::move(self->done);
    delete self;
    Glib::signal_idle().connect_once([answer] { answer(CURLE_FAILED_INIT, {}); });
  }
}

}  // namespace

void head_content_disposition_async(const std::string& uri, GCancellable* cancellable,
                                    std::function<void(std::optional<std::string>)> done) {
  head_async(uri, {}, cancellable, [done](CURLcode code, const std::string& head) {
    if (code != CURLE_OK || !head.starts_with("HTTP/")) return done(std::nullopt);
    done(header_value(head, "Content-Disposition"));
  });
}

void head_status_async(const std::string& uri, const std::string& user_agent,
                       GCancellable* cancellable, std::function<void(long status)> done) {
  head_async(uri, user_agent, cancellable, [done](CURLcode code, const std::string& head) {
    // "HTTP/1.1 200 OK": the status follows the first space.
    const std::size_t space = head.find(' ');
    if (code != CURLE_OK || !head.starts_with("HTTP/") || space == std::string::npos) return;
    const long status = std::strtol(head.c_str() + space + 1, nullptr, 10);
    if (status >= 100 && status <= 999) done(status);
  });
}

}  // namespace platform
