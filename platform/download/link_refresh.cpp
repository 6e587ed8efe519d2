#include "platform/download/link_refresh.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>

#include "platform/download/curl_support.h"
#include "platform/download/failure_reason.h"
#include "platform/http/http_address.h"
#include "platform/http/main_loop_transfer.h"
#include "platform/http/system_proxy.h"

namespace download {

std::optional<std::string> direct_address(std::string answer) {
  answer.resize(std::min(answer.find('\0'), answer.size()));
  const std::string address(trimmed(answer));
  // Blanks or line ends inside would not survive as one address.
  if (address.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  if (!platform::split_http_address(address)) return std::nullopt;
  return address;
}

// What a fresh address gave, weighed against the part.
enum class SameFileOutcome {
  same,        // the address gives the part's file
  other_file,  // it gives another file
  link_gone,   // it does not give a file (401, 403, 404, 410, a web page)
  failed,      // no usable answer: a network failure or a server's error
};
struct SameFileResult {
  SameFileOutcome outcome;
  std::string reason{};   // for link_gone and failed, for the user
  bool ranges = false;    // the answer was a range: the address serves ranges
  Validator validator{};  // the answer's, with the whole length
};

// Asks the fresh address for the last bytes the part holds (at most
// `compared_bytes` of its last received stretch), without If-Range, and
// weighs the answer: the same length, the same ETag or Last-Modified where
// the answer and the part's validator both carry one, and where they carry
// none to compare, the same bytes as the part holds there.  It runs on the
// main loop; `done` is called once from it, and may destroy the check.
// `ask` gives the fresh address and how to ask it; its range and If-Range
// are the check's own.  `expected` is the part's validator, `content_type`
// the first answer's media type, `held` the part's map.
class SameFileCheck {
 public:
  static constexpr std::uint64_t compared_bytes = 64 * 1024;
  using Outcome = SameFileOutcome;
  using Result = SameFileResult;

  SameFileCheck(RangeRequest::Ask ask, const Validator& expected, const std::string& content_type,
                const ByteRanges& held, const std::string& part,
                std::function<void(const Result&)> done);
  ~SameFileCheck();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

namespace {

// The bytes the part holds at `range`, or nothing when they cannot be read.
std::optional<std::string> read_part(const std::string& part, ByteRange range) {
  const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(range.end - range.begin, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(range.begin + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace

struct SameFileCheck::Impl {
  Validator expected;
  std::string content_type;
  std::string part;
  ByteRange range{0, 0};
  std::function<void(const Result&)> done;
  std::unique_ptr<RangeRequest> request;
  std::optional<Result> decided;  // once the headers have settled it
  bool compare_bytes = false;
  Validator validator;  // the answer's
  std::string body;

  // From inside libcurl: settles what the headers can.
  bool on_answer(const Answer& answer) {
    validator = answer.validator;
    if (is_page_instead(answer.status, answer.content_type, content_type)) {
      decided = Result{Outcome::link_gone, page_instead_of_file().reason};
      return false;
    }
    if (answer.status != 200 && answer.status != 206) {
      const Failure failure = http_status_failure(answer.status);
      decided =
          Result{failure.outlook == Outlook::link_expired ? Outcome::link_gone : Outcome::failed,
                 failure.reason};
      return false;
    }
    const bool ranged = answer.status == 206;
    if (ranged && (!answer.range || answer.range->first != range.begin)) {
      decided = Result{Outcome::failed, http_status_failure(answer.status).reason};
      return false;
    }
    const std::optional<bool> same = same_file_by_headers(expected, answer.validator);
    if (same == false) {
      decided = Result{Outcome::other_file, {}, ranged};
      return false;
    }
    // A server that answers the whole file shows no bytes to compare here;
    // the continuation takes such an answer from its first byte anyway, so
    // nothing would be added to the part.
    if (same || range.begin == range.end || !ranged) {
      decided = Result{Outcome::same, {}, ranged};
      return false;
    }
    compare_bytes = true;
    return true;
  }

  std::size_t on_body(const char* data, std::size_t size) {
    const std::size_t room = static_cast<std::size_t>(range.end - range.begin) - body.size();
    body.append(data, std::min(size, room));
    return size <= room ? size : 0;
  }

  void on_ended(int code) {
    Result result{Outcome::failed, {}};
    if (decided) {
      result = *decided;
    } else if (compare_bytes && body.size() == range.end - range.begin) {
      const std::optional<std::string> held = read_part(part, range);
      result = Result{held && *held == body ? Outcome::same : Outcome::other_file, {}, true};
    } else {
      result.reason =
          curl_failure(static_cast<CURLcode>(code == CURLE_OK ? CURLE_PARTIAL_FILE : code)).reason;
    }
    result.validator = validator;
    const auto call = std::move(done);
    call(result);
  }
};

SameFileCheck::SameFileCheck(RangeRequest::Ask ask, const Validator& expected,
                             const std::string& content_type, const ByteRanges& held,
                             const std::string& part, std::function<void(const Result&)> done)
    : m_impl(std::make_unique<Impl>()) {
  Impl& impl = *m_impl;
  impl.expected = expected;
  impl.content_type = content_type;
  impl.part = part;
  impl.done = std::move(done);
  if (!held.ranges().empty()) {
    const ByteRange last = held.ranges().back();
    impl.range = {last.end - std::min(last.end - last.begin, compared_bytes), last.end};
  }
  // Nothing received yet: the first bytes are asked for, and only the
  // headers are weighed.
  ask.range = impl.range.begin == impl.range.end ? ByteRange{0, 1} : impl.range;
  ask.if_range.clear();
  RangeRequest::Handlers handlers;
  handlers.answered = [&impl](const Answer& answer) { return impl.on_answer(answer); };
  handlers.body = [&impl](const char* data, std::size_t size) { return impl.on_body(data, size); };
  handlers.ended = [&impl](int code) { impl.on_ended(code); };
  impl.request = std::make_unique<RangeRequest>(ask, std::move(handlers));
}

SameFileCheck::~SameFileCheck() = default;

namespace {

// The stretch over which the download's own fresh links are counted.
constexpr gint64 hour_us = gint64{3600} * G_USEC_PER_SEC;

}  // namespace

LinkRefresh::LinkRefresh(Owner& owner, AskResolver ask_resolver, RetryPolicy retry, int per_hour)
    : m_owner(owner),
      m_ask_resolver(std::move(ask_resolver)),
      m_retry(retry),
      m_per_hour(per_hour),
      m_timer(std::make_unique<platform::MainLoopSource>()) {}

LinkRefresh::~LinkRefresh() = default;

void LinkRefresh::set(std::string url, std::string share_page) {
  m_url = std::move(url);
  m_share_page = std::move(share_page);
}

void LinkRefresh::look_up_proxy(std::function<void()> found) {
  if (m_proxy || m_proxy_lookup) return;
  // The desktop's settings may take a while (an automatic configuration
  // fetches and runs a script); the loop runs meanwhile.
  m_proxy_lookup = std::make_unique<platform::ProxyLookup>(
      m_url, [this, found = std::move(found)](const std::string& proxy) {
        m_proxy = proxy;
        const auto call = found;
        m_proxy_lookup.reset();
        call();
      });
}

void LinkRefresh::forget_proxy() {
  m_proxy.reset();
  m_proxy_lookup.reset();
}

bool LinkRefresh::under_cap() {
  const gint64 now = g_get_monotonic_time();
  while (!m_starts.empty() && now - m_starts.front() >= hour_us) m_starts.pop_front();
  return static_cast<int>(m_starts.size()) < m_per_hour;
}

void LinkRefresh::begin() {
  m_starts.push_back(g_get_monotonic_time());
  m_stage = Stage::asking;
  m_failures = 0;
  m_reason.clear();
  ask_resolver();
}

void LinkRefresh::ask_resolver() {
  *m_timer = platform::MainLoopSource();
  m_stage = Stage::asking;
  m_resolver_ask = m_ask_resolver(m_share_page, [this](std::string answer) {
    m_resolver_ask.reset();
    on_resolver_answer(std::move(answer));
  });
}

void LinkRefresh::on_resolver_answer(std::string answer) {
  if (answer.empty())
    return m_owner.refresh_failed(refresh_failure(RefreshFailure::no_answer).reason);
  std::optional<std::string> fresh = direct_address(std::move(answer));
  if (!fresh) return m_owner.refresh_failed(refresh_failure(RefreshFailure::not_an_address).reason);
  // The fresh address may lie on another host, behind another proxy.
  m_fresh_proxy_lookup = std::make_unique<platform::ProxyLookup>(
      *fresh, [this, url = *fresh](const std::string& found) {
        m_fresh_proxy_lookup.reset();
        check_same_file(url, found);
      });
}

void LinkRefresh::check_same_file(const std::string& url, const std::string& found_proxy) {
  RangeRequest::Ask ask = m_owner.how_to_ask();
  ask.url = url;
  ask.proxy = found_proxy;
  m_check = std::make_unique<SameFileCheck>(
      ask, m_owner.version(), m_owner.expected_type(), m_owner.held(), m_owner.part_path(),
      [this, url, found_proxy](const SameFileCheck::Result& result) {
        m_check.reset();
        on_checked(url, found_proxy, result);
      });
}

void LinkRefresh::on_checked(const std::string& url, const std::string& found_proxy,
                             const SameFileResult& result) {
  switch (result.outcome) {
    case SameFileCheck::Outcome::same:
      break;
    case SameFileCheck::Outcome::other_file:
      return m_owner.link_gives_other_file(url, result.validator);
    case SameFileCheck::Outcome::link_gone:
    case SameFileCheck::Outcome::failed:
      return m_owner.refresh_failed(result.reason);
  }
  m_url = url;
  m_proxy = found_proxy;
  m_proxy_lookup.reset();
  ++m_count;
  m_stage = Stage::fresh;
  m_failures = 0;
  m_reason.clear();
  m_owner.link_refreshed(result.ranges);
}

bool LinkRefresh::ask_again_later(const std::string& why) {
  if (++m_failures > m_retry.attempts) return false;
  m_reason = why;
  m_stage = Stage::waiting;
  *m_timer = platform::MainLoopSource(g_timeout_add(
      static_cast<guint>(m_retry.delay(m_failures).count()),
      [](gpointer data) {
        auto* self = static_cast<LinkRefresh*>(data);
        self->m_timer->release();
        self->ask_resolver();
        self->m_owner.refresh_asks_again();
        return G_SOURCE_REMOVE;
      },
      this));
  return true;
}

void LinkRefresh::hold_other_file(const std::string& url, const Validator& version) {
  m_other_file.emplace(url, version);
  m_stage = Stage::other_file;
}

std::optional<Validator> LinkRefresh::take_other_file() {
  if (!m_other_file) return std::nullopt;
  m_url = m_other_file->first;
  const Validator version = m_other_file->second;
  m_other_file.reset();
  m_stage = Stage::fresh;
  return version;
}

void LinkRefresh::stop() {
  m_stage = Stage::fresh;
  m_resolver_ask.reset();
  m_fresh_proxy_lookup.reset();
  m_check.reset();
  *m_timer = platform::MainLoopSource();
  m_other_file.reset();
}

}  // namespace download
