#include "platform/download/continuation.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "platform/download/resume_policy.h"
#include "platform/http/system_proxy.h"

namespace download {
namespace {

constexpr long max_redirects = 20;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_header(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string curl_reason(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时";
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到服务器";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return "连接中断";
    default:
      // Users read the reason in Chinese; the code tells a developer the rest.
      return "网络出错（libcurl 错误 " + std::to_string(static_cast<int>(code)) + "）";
  }
}

// Failures of the connection or the server that may pass; the rest (a bad
// address, a certificate that does not verify, ...) will not.
bool may_pass(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// The cookies of a Cookie header's value ("a=1; b=2") as lines of the
// Netscape cookie file for the host of `url` alone, path "/", ending with
// the session.
std::vector<std::string> cookie_lines(const std::string& url, const std::string& cookies) {
  std::vector<std::string> lines;
  CURLU* parts = curl_url();
  char* host = nullptr;
  if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view rest = cookies;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view cookie = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto equals = cookie.find('=');
      if (equals == std::string_view::npos || equals == 0) continue;
      lines.push_back(std::string(host) + "\tFALSE\t/\tFALSE\t0\t" +
                      std::string(cookie.substr(0, equals)) + "\t" +
                      std::string(cookie.substr(equals + 1)));
    }
  }
  curl_free(host);
  curl_url_cleanup(parts);
  return lines;
}

std::string errno_reason(int error) {
  if (error == ENOSPC || error == EDQUOT) return "磁盘空间不足";
  if (error == EACCES || error == EPERM || error == EROFS) return "没有写入权限";
  return std::strerror(error);
}

}  // namespace

struct Continuation::Impl {
  Source source;
  std::string part;
  bool from_zero;
  Events events;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::map<curl_socket_t, guint> watches;
  guint timer = 0;
  bool curl_ready = false;

  // The answer being read: its headers, then the decision taken on them.
  Answer answer;
  std::uint64_t content_length = 0;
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

  ~Impl() {
    for (const auto& [socket, watch] : watches) g_source_remove(watch);
    if (timer) g_source_remove(timer);
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (fd >= 0) close(fd);
    if (curl_ready) curl_global_cleanup();
  }

  void start() {
    have = from_zero ? 0 : file_size(part).value_or(0);
    curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    multi = curl_ready ? curl_multi_init() : nullptr;
    easy = multi ? curl_easy_init() : nullptr;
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

    const std::string proxy = platform::system_proxy_for(source.url);
    curl_easy_setopt(easy, CURLOPT_URL, source.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!source.user_agent.empty())
      curl_easy_setopt(easy, CURLOPT_USERAGENT, source.user_agent.c_str());
    // Given to the cookie engine as cookies of the address's own host, so
    // that a redirect to another host does not carry them along.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    for (const std::string& line : cookie_lines(source.url, source.cookies))
      curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(source.stall_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return end_later({Ending::broken, "无法启动传输"});
  }

  // An ending found before the transfer runs is reported from the loop, as
  // every other one, never from inside the constructor.
  void end_later(Result result) {
    pending = std::move(result);
    if (timer) g_source_remove(timer);
    timer = g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->timer = 0;
          self->report(self->pending);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  Result pending{Ending::broken, {}};

  // libcurl's callbacks.  They run inside curl_multi_socket_action().

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or an interim 1xx): start afresh.
      self->answer = {};
      self->content_length = 0;
    } else if (is_header(line, "ETag")) {
      self->answer.validator.etag = trimmed(line.substr(5));
    } else if (is_header(line, "Last-Modified")) {
      self->answer.validator.last_modified = trimmed(line.substr(14));
    } else if (is_header(line, "Content-Range")) {
      self->answer.range = ContentRange::parse(trimmed(line.substr(14)));
    } else if (is_header(line, "Content-Length")) {
      self->content_length =
          g_ascii_strtoull(std::string(trimmed(line.substr(15))).c_str(), nullptr, 10);
    } else if (trimmed(line).empty()) {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      const bool followed = status >= 300 && status < 400 && status != 304;
      if (status >= 200 && !followed && !self->on_answer(status)) return 0;
    }
    return length;
  }

  // Decides what to do with the answer; false ends the transfer.
  bool on_answer(long status) {
    headers_done = true;
    answer.status = status;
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

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (const auto found = self->watches.find(socket); found != self->watches.end()) {
      g_source_remove(found->second);
      self->watches.erase(found);
    }
    if (what == CURL_POLL_REMOVE) return 0;
    int condition = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) condition |= G_IO_IN;
    if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
    self->watches[socket] =
        g_unix_fd_add(socket, static_cast<GIOCondition>(condition), &Impl::on_ready, self);
    return 0;
  }

  static int on_timer(CURLM*, long milliseconds, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->timer) g_source_remove(self->timer);
    self->timer = 0;
    if (milliseconds >= 0)
      self->timer = g_timeout_add(static_cast<guint>(milliseconds), &Impl::on_timeout, self);
    return 0;
  }

  // The main loop's callbacks.  Each hands over to libcurl and then looks
  // for the end, which may destroy this object: nothing follows it.

  static gboolean on_ready(gint fd, GIOCondition condition, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    int mask = 0;
    if (condition & G_IO_IN) mask |= CURL_CSELECT_IN;
    if (condition & G_IO_OUT) mask |= CURL_CSELECT_OUT;
    if (condition & (G_IO_ERR | G_IO_HUP)) mask |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(self->multi, fd, mask, &running);
    self->look_for_end();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer user) {
    auto* self = static_cast<Impl*>(user);
    self->timer = 0;
    int running = 0;
    curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    self->look_for_end();
    return G_SOURCE_REMOVE;
  }

  void look_for_end() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      for (const auto& [socket, watch] : watches) g_source_remove(watch);
      watches.clear();
      if (timer) g_source_remove(timer);
      timer = 0;
      if (fd >= 0) close(fd);
      fd = -1;
      return report(result_of(code));
    }
  }

  Result result_of(CURLcode code) const {
    if (write_errno) return {Ending::refused, errno_reason(write_errno)};
    if (headers_done) {
      const std::string status = "服务器回答 " + std::to_string(answer.status);
      switch (decision) {
        case Resume::complete:
          return {Ending::complete, {}};
        case Resume::ask_again:
          return {Ending::ask_again, "服务器上的文件已改变"};
        case Resume::retry:
          return {Ending::broken, status};
        case Resume::give_up:
          return {Ending::refused, status};
        case Resume::append:
        case Resume::start_over:
          break;
      }
    }
    if (code != CURLE_OK)
      return {may_pass(code) ? Ending::broken : Ending::refused, curl_reason(code)};
    if (!headers_done) return {Ending::broken, "连接中断"};
    // A body that ended before the file's length is a break like any other.
    if (total != 0 && size < total) return {Ending::broken, "连接中断"};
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
