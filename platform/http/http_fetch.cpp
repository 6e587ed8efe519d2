#include "platform/http/http_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "platform/http/http_address.h"
#include "platform/http/main_loop_transfer.h"
#include "platform/http/system_proxy.h"

namespace platform {
namespace {

constexpr char user_agent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr long max_redirects = 20;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The client session of the run: libcurl's global state and the share handle
// that keeps this run's cookies in memory.  Copying it would free both twice.
class Session {
 public:
  static std::unique_ptr<Session> open() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    CURLSH* share = curl_share_init();
    if (!share || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
      curl_share_cleanup(share);
      curl_global_cleanup();
      return nullptr;
    }
    return std::unique_ptr<Session>(new Session(share));
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    curl_share_cleanup(m_share);
    curl_global_cleanup();
  }
  CURLSH* share() const { return m_share; }

 private:
  explicit Session(CURLSH* share) : m_share(share) {}
  CURLSH* m_share;
};

// Opened by the first fetch; a fetch after a failed opening tries again.
std::unique_ptr<Session> s_session;

// The fetch that is waiting, for cancel_fetch(); at most one waits at a time.
struct WaitingFetch {
  bool cancelled = false;
  MainLoopTransfer* transfer = nullptr;  // once the request is under way
};
WaitingFetch* s_waiting = nullptr;

struct BodySink {
  std::string bytes;
  std::size_t limit;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  const std::size_t room = sink->limit - sink->bytes.size();
  sink->bytes.append(data, std::min(length, room));
  // Taking less than was offered makes libcurl end the transfer; the bytes
  // kept so far are the result, as for any read that fails part way.
  return length <= room ? length : room;
}

// Everything of a fetch but the bookkeeping of the one that waits.
std::string fetch_waiting(std::string_view address, const FetchLimits& limits,
                          WaitingFetch& waiting) {
  const std::optional<HttpAddress> parts = split_http_address(address);
  if (!parts) return {};

  if (!s_session) s_session = Session::open();
  if (!s_session) return {};

  EasyHandle curl(curl_easy_init());
  if (!curl) return {};
  CURL* handle = curl.get();

  const std::string url = request_url(*parts);
  const std::optional<std::string> found_proxy = system_proxy_for(url, waiting.cancelled);
  if (!found_proxy) return {};
  const std::string& proxy = *found_proxy;
  HeaderList headers(curl_slist_append(nullptr, "Accept: */*"));
  // Through a proxy, make sure its cache does not answer in the server's place.
  if (!proxy.empty()) headers.reset(curl_slist_append(headers.release(), "Pragma: no-cache"));
  if (!headers) return {};

  BodySink sink{{}, limits.max_body_bytes};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (!parts->user.empty()) curl_easy_setopt(handle, CURLOPT_USERNAME, parts->user.c_str());
  if (!parts->password.empty()) curl_easy_setopt(handle, CURLOPT_PASSWORD, parts->password.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // An empty proxy string means a direct connection, and keeps libcurl from
  // reading proxy variables of its own.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_SHARE, s_session->share());
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(limits.total_timeout).count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

  // Every failure, a cancel and the total time running out leave the body
  // read so far, empty when nothing came.
  MainLoopTransfer transfer(handle);
  waiting.transfer = &transfer;
  if (!waiting.cancelled) transfer.run();
  waiting.transfer = nullptr;
  return std::move(sink.bytes);
}

}  // namespace

std::string fetch(std::string_view address, const FetchLimits& limits) {
  if (s_waiting) return {};
  WaitingFetch waiting;
  s_waiting = &waiting;
  std::string body = fetch_waiting(address, limits, waiting);
  s_waiting = nullptr;
  return body;
}

void cancel_fetch() {
  if (!s_waiting) return;
  s_waiting->cancelled = true;
  if (s_waiting->transfer)
    s_waiting->transfer->cancel();
  else
    g_main_context_wakeup(nullptr);  // the proxy lookup's wait notices at once
}

void end_http_session() { s_session.reset(); }

}  // namespace platform
