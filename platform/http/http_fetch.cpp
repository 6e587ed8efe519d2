#include "platform/http/http_fetch.h"

#include <curl/curl.h>

#include <functional>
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

// One request's handle and what it needs while it runs: the headers and the
// body read so far.  Set up the same way for the waiting fetch and for
// FetchRequest, so that both send exactly the same request.
struct Exchange {
  EasyHandle curl;
  HeaderList headers;
  BodySink sink;
  std::string url;
};

// The request for `address` once its proxy is known: nothing when the
// address cannot be fetched or the handle cannot be made.
std::unique_ptr<Exchange> prepare(const HttpAddress& parts, const std::string& proxy,
                                  const FetchLimits& limits) {
  if (!s_session) s_session = Session::open();
  if (!s_session) return nullptr;
  auto exchange = std::make_unique<Exchange>();
  exchange->curl.reset(curl_easy_init());
  if (!exchange->curl) return nullptr;
  CURL* handle = exchange->curl.get();
  exchange->url = request_url(parts);
  exchange->headers.reset(curl_slist_append(nullptr, "Accept: */*"));
  // Through a proxy, make sure its cache does not answer in the server's place.
  if (!proxy.empty() && exchange->headers)
    exchange->headers.reset(curl_slist_append(exchange->headers.release(), "Pragma: no-cache"));
  if (!exchange->headers) return nullptr;
  exchange->sink.limit = limits.max_body_bytes;

  curl_easy_setopt(handle, CURLOPT_URL, exchange->url.c_str());
  if (!parts.user.empty()) curl_easy_setopt(handle, CURLOPT_USERNAME, parts.user.c_str());
  if (!parts.password.empty()) curl_easy_setopt(handle, CURLOPT_PASSWORD, parts.password.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, exchange->headers.get());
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
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange->sink);
  return exchange;
}

// Everything of a fetch but the bookkeeping of the one that waits.
std::string fetch_waiting(std::string_view address, const FetchLimits& limits,
                          WaitingFetch& waiting) {
  const std::optional<HttpAddress> parts = split_http_address(address);
  if (!parts) return {};
  const std::optional<std::string> found_proxy =
      system_proxy_for(request_url(*parts), waiting.cancelled);
  if (!found_proxy) return {};
  const std::unique_ptr<Exchange> exchange = prepare(*parts, *found_proxy, limits);
  if (!exchange) return {};

  // Every failure, a cancel and the total time running out leave the body
  // read so far, empty when nothing came.
  MainLoopTransfer transfer(exchange->curl.get());
  waiting.transfer = &transfer;
  if (!waiting.cancelled) transfer.run();
  waiting.transfer = nullptr;
  return std::move(exchange->sink.bytes);
}

}  // namespace

struct FetchRequest::Impl {
  std::function<void(std::string body)> done;
  FetchLimits limits;
  std::optional<HttpAddress> parts;
  std::optional<ProxyLookup> lookup;
  std::unique_ptr<Exchange> exchange;
  std::optional<MainLoopTransfer> transfer;
  MainLoopSource early_end;

  void finish(std::string body) {
    // Held on the stack: the call may destroy this object.
    const auto call = std::move(done);
    if (call) call(std::move(body));
  }

  // Answers with nothing from the loop, never from inside the constructor.
  void finish_later() {
    early_end = MainLoopSource(g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->early_end.release();
          self->finish({});
          return G_SOURCE_REMOVE;
        },
        this));
  }

  void send(const std::string& proxy) {
    exchange = prepare(*parts, proxy, limits);
    if (!exchange) return finish({});
    transfer.emplace(exchange->curl.get());
    // Whatever libcurl's result, the answer is the body read so far, as
    // for the waiting fetch.
    if (!transfer->start([this](CURLcode) { finish(std::move(exchange->sink.bytes)); })) finish({});
  }
};

FetchRequest::FetchRequest(std::string_view address, std::function<void(std::string body)> done,
                           const FetchLimits& limits)
    : m_impl(std::make_unique<Impl>()) {
  Impl& impl = *m_impl;
  impl.done = std::move(done);
  impl.limits = limits;
  impl.parts = split_http_address(address);
  if (!impl.parts) {
    impl.finish_later();
    return;
  }
  impl.lookup.emplace(request_url(*impl.parts), [&impl](const std::string& proxy) {
    impl.lookup.reset();
    impl.send(proxy);
  });
}

FetchRequest::~FetchRequest() = default;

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
