#include "platform/download/continuation.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/download/curl_support.h"
#include "platform/download/failure_reason.h"
#include "platform/download/resume_policy.h"
#include "platform/http/main_loop_transfer.h"
#include "platform/http/system_proxy.h"

namespace download {
namespace {

constexpr long max_redirects = 20;

}  // namespace

struct Continuation::Impl {
  Source source;
  std::string part;
  bool from_zero;
  Events events;

  // Declared in the order they are needed, so that they go in reverse.
  CurlGlobal curl;
  std::unique_ptr<CURL, EasyCleanup> easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::optional<platform::ProxyLookup> proxy_lookup;
  std::optional<platform::MainLoopTransfer> transfer;
  platform::MainLoopSource early_end;

  // The answer being read: its headers, then the decision taken on them.
  Answer answer;
  std::uint64_t content_length = 0;
  std::string content_type;
  bool page_instead = false;  // a web page came where the file was
  bool headers_done = false;
  Resume decision = Resume::retry;
  std::uint64_t have = 0;
  int fd = -1;
  int write_errno = 0;
  std::uint64_t size = 0;  // the part's size as written
  std::uint64_t total = 0;
  std::uint64_t body = 0;
  bool finished = false;

  Impl(const Source& source, const std::string& part, bool from_zero, Events events)
      : source(source), part(part), from_zero(from_zero), events(std::move(events)) {}

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) close(fd);
  }

  void start() {
    have = from_zero ? 0 : file_size(part).value_or(0);
    if (curl.ready()) easy.reset(curl_easy_init());
    if (!easy) return end_later({Ending::broken, "无法启动传输"});

    curl_slist* list = nullptr;
    std::string range = "Range: bytes=" + std::to_string(have) + "-";
    std::string if_range = "If-Range: " + source.validator.if_range();
    if (!from_zero) {
      list = curl_slist_append(list, range.c_str());
      if (!source.validator.if_range().empty()) list = curl_slist_append(list, if_range.c_str());
    }
    // The file's own bytes: a content coding would make the offsets wrong.
    list = curl_slist_append(list, "Accept-Encoding: identity");
    headers.reset(list);

    // The desktop's proxy settings may take a while (an automatic
    // configuration fetches and runs a script): the transfer starts once
    // they answer, and the main loop runs meanwhile.
    proxy_lookup.emplace(source.url, [this](const std::string& proxy) { begin(proxy); });
  }

  void begin(const std::string& proxy) {
    curl_easy_setopt(easy.get(), CURLOPT_URL, source.url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_PROXY, proxy.c_str());
    if (!source.user_agent.empty())
      curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, source.user_agent.c_str());
    // Given to the cookie engine as cookies of the address's own host, so
    // that a redirect to another host does not carry them along.
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    for (const std::string& line : cookie_lines(source.url, source.cookies))
      curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(source.stall_timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);

    transfer.emplace(easy.get());
    if (!transfer->start([this](CURLcode code) { on_transfer_done(code); }))
      return end_later({Ending::broken, "无法启动传输"});
  }

  // An ending found before the transfer runs is reported from the loop, as
  // every other one, never from inside the constructor.
  void end_later(Result result) {
    pending = std::move(result);
    early_end = platform::MainLoopSource(g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->early_end.release();
          self->report(self->pending);
          return G_SOURCE_REMOVE;
        },
        this));
  }
  Result pending{Ending::broken, {}};

  // libcurl's callbacks, run while the transfer works on the main loop.

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim 1xx): start afresh.
      self->answer = {};
      self->content_length = 0;
      self->content_type.clear();
    } else if (is_header(line, "ETag")) {
      self->answer.validator.etag = trimmed(line.substr(5));
    } else if (is_header(line, "Last-Modified")) {
      self->answer.validator.last_modified = trimmed(line.substr(14));
    } else if (is_header(line, "Content-Range")) {
      self->answer.range = ContentRange::parse(trimmed(line.substr(14)));
    } else if (is_header(line, "Content-Type")) {
      self->content_type = trimmed(line.substr(13));
    } else if (is_header(line, "Content-Length")) {
      self->content_length =
          g_ascii_strtoull(std::string(trimmed(line.substr(15))).c_str(), nullptr, 10);
    } else if (trimmed(line).empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      const bool followed = status >= 300 && status < 400 && status != 304;
      if (status >= 200 && !followed && !self->on_answer(status)) return 0;
    }
    return length;
  }

  // Decides what to do with the answer; false ends the transfer.
  bool on_answer(long status) {
    headers_done = true;
    answer.status = status;
    // A host that no longer gives the file often sends a page instead (a
    // login, "this link has expired"): it must not take the file's place.
    if (status == 200 && is_html(content_type) && !is_html(source.content_type)) {
      page_instead = true;
      return false;
    }
    if (answer.range && answer.range->total)
      answer.validator.length = *answer.range->total;
    else if (status == 200)
      answer.validator.length = content_length;
    decision =
        from_zero && status == 200 ? Resume::start_over : decide(have, source.validator, answer);
    switch (decision) {
      case Resume::append:
        fd = open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return write_errno = errno, false;
        size = have;
        total = answer.validator.length ? answer.validator.length : source.validator.length;
        return true;
      case Resume::start_over:
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return write_errno = errno, false;
        size = 0;
        total = answer.validator.length;
        source.validator = answer.validator;
        if (events.started_over) events.started_over(answer.validator);
        return true;
      default:
        return false;  // nothing of this answer goes into the part
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    if (self->fd < 0) return 0;
    std::size_t written = 0;
    while (written < length) {
      const ssize_t n = write(self->fd, data + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        self->write_errno = n < 0 ? errno : ENOSPC;
        return 0;
      }
      written += static_cast<std::size_t>(n);
    }
    self->body += length;
    self->size += length;
    if (self->events.progress) self->events.progress(self->size, self->total);
    return length;
  }

  // The end of the transfer, from the main loop; reporting it may destroy
  // this object, so nothing follows.
  void on_transfer_done(CURLcode code) {
    if (fd >= 0) close(fd);
    fd = -1;
    report(result_of(code));
  }

  static Result refused(const Failure& failure) {
    return {Ending::refused, failure.reason, failure.outlook};
  }

  Result result_of(CURLcode code) const {
    if (write_errno) return refused(file_failure(write_errno));
    if (page_instead) return refused(page_instead_of_file());
    if (headers_done) {
      switch (decision) {
        case Resume::complete:
          return {Ending::complete, {}};
        case Resume::ask_again:
          return {Ending::ask_again, "服务器上的文件已改变"};
        case Resume::retry:
          return {Ending::broken, http_status_failure(answer.status).reason};
        case Resume::give_up:
          return refused(http_status_failure(answer.status));
        case Resume::append:
        case Resume::start_over:
          break;
      }
    }
    if (code != CURLE_OK) {
      const Failure failure = curl_failure(code);
      return failure.outlook == Outlook::may_pass ? Result{Ending::broken, failure.reason}
                                                  : refused(failure);
    }
    const std::string lost = network_failure(NetworkFailure::connection_lost).reason;
    if (!headers_done) return {Ending::broken, lost};
    // A body that ended before the file's length is a break like any other.
    if (total != 0 && size < total) return {Ending::broken, lost};
    return {Ending::complete, {}};
  }

  void report(const Result& result) {
    if (finished) return;
    finished = true;
    // Held on the stack: the call may destroy this object and its events.
    const auto done = std::move(events.done);
    if (done) done(result);
  }
};

Continuation::Continuation(const Source& source, const std::string& part, bool from_zero,
                           Events events)
    : m_impl(std::make_unique<Impl>(source, part, from_zero, std::move(events))) {
  m_impl->start();
}

Continuation::~Continuation() = default;

std::uint64_t Continuation::received() const { return m_impl->body; }

}  // namespace download
