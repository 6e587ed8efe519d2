#include "platform/download/range_request.h"

#include <glib.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/download/curl_support.h"
#include "platform/http/main_loop_transfer.h"

namespace download {
namespace {

constexpr long max_redirects = 20;
// Fast links deliver more than libcurl's 16 KiB at a time, but a piece is
// taken whole once it is read: a larger one would hold the loop up longer
// at the end of the transfers' turn.
constexpr long buffer_size = 64 * 1024;
// A host that does not accept the connection is given up after this long;
// a silent connection is the caller's to notice.
constexpr long connect_timeout_seconds = 60;

static_assert(RangeRequest::pause == CURL_WRITEFUNC_PAUSE);

std::string range_text(const ByteRange& range) {
  std::string text = std::to_string(range.begin) + "-";
  if (range.end != open_end) text += std::to_string(range.end - 1);
  return text;
}

}  // namespace

struct RangeRequest::Impl {
  Handlers handlers;
  // Declared in the order they are needed, so that they go in reverse.
  CurlGlobal curl;
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::string range;
  std::optional<platform::MainLoopTransfer> transfer;
  platform::MainLoopSource early_end;

  // The answer being read.
  Answer answer;
  std::uint64_t content_length = 0;
  bool answered = false;

  explicit Impl(Handlers handlers) : handlers(std::move(handlers)) {}

  void start(const Ask& ask) {
    if (curl.ready()) easy.reset(curl_easy_init());
    if (!easy) return end_later(CURLE_FAILED_INIT);
    curl_slist* list = nullptr;
    if (!ask.if_range.empty())
      list = curl_slist_append(list, ("If-Range: " + ask.if_range).c_str());
    // The file's own bytes: a content coding would make the offsets wrong.
    list = curl_slist_append(list, "Accept-Encoding: identity");
    headers.reset(list);
    range = range_text(ask.range);

    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, ask.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, max_redirects);
    // One request per connection: servers limit each connection's rate, and
    // HTTP/2 would carry all of them over one.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_PROXY, ask.proxy.c_str());
    if (!ask.user_agent.empty())
      curl_easy_setopt(handle, CURLOPT_USERAGENT, ask.user_agent.c_str());
    if (!ask.referrer.empty()) curl_easy_setopt(handle, CURLOPT_REFERER, ask.referrer.c_str());
    // Given to the cookie engine as cookies of the address's own host, so
    // that a redirect to another host does not carry them along.
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    for (const std::string& line : cookie_lines(ask.url, ask.cookies))
      curl_easy_setopt(handle, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, buffer_size);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);

    transfer.emplace(handle);
    if (!transfer->start([this](CURLcode code) { ended(code); })) end_later(CURLE_FAILED_INIT);
  }

  void end_later(CURLcode code) {
    pending = code;
    early_end = platform::MainLoopSource(g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->early_end.release();
          self->ended(self->pending);
          return G_SOURCE_REMOVE;
        },
        this));
  }
  CURLcode pending = CURLE_OK;

  void ended(CURLcode code) {
    // Held on the stack: the call may destroy this object.
    const auto call = std::move(handlers.ended);
    if (call) call(static_cast<int>(code));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    Answer& answer = self->answer;
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim 1xx): start afresh.
      answer = {};
      self->content_length = 0;
    } else if (is_header(line, "ETag")) {
      answer.validator.etag = trimmed(line.substr(5));
    } else if (is_header(line, "Last-Modified")) {
      answer.validator.last_modified = trimmed(line.substr(14));
    } else if (is_header(line, "Content-Type")) {
      answer.content_type = trimmed(line.substr(13));
    } else if (is_header(line, "Content-Encoding")) {
      answer.content_coding = trimmed(line.substr(17));
    } else if (is_header(line, "Retry-After")) {
      answer.retry_after = retry_after(trimmed(line.substr(12)), std::chrono::system_clock::now());
    } else if (is_header(line, "Content-Range")) {
      answer.range = ContentRange::parse(trimmed(line.substr(14)));
    } else if (is_header(line, "Content-Length")) {
      self->content_length =
          g_ascii_strtoull(std::string(trimmed(line.substr(15))).c_str(), nullptr, 10);
    } else if (trimmed(line).empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      const bool followed = status >= 300 && status < 400 && status != 304;
      if (status >= 200 && !followed) {
        answer.status = status;
        if (answer.range && answer.range->total)
          answer.validator.length = *answer.range->total;
        else if (status == 200)
          answer.validator.length = self->content_length;
        self->answered = true;
        if (!self->handlers.answered(answer)) return 0;
      }
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The body of an answer that redirects is not the file's.
    if (!self->answered) return size * count;
    if (self->transfer->turn_over()) return CURL_WRITEFUNC_PAUSE;
    return self->handlers.body(data, size * count);
  }
};

RangeRequest::RangeRequest(const Ask& ask, Handlers handlers)
    : m_impl(std::make_unique<Impl>(std::move(handlers))) {
  m_impl->start(ask);
}

RangeRequest::~RangeRequest() = default;

void RangeRequest::resume() {
  if (m_impl->transfer) m_impl->transfer->resume();
}

}  // namespace download
