/*
 * Checks with one small range request whether a fresh address serves the file a part already
 * holds. The constructor picks at most compared_bytes at the end of the part's last held stretch,
 * then starts a RangeRequest whose three handlers forward to Impl. on_answer decides from the
 * headers whenever it can and then ends the request. Only when nothing could be compared does
 * on_body collect the bytes, which on_ended compares with the part on disk before reporting
 * through `done` once.
 */
#include "platform/download/same_file_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/download/curl_support.h"
#include "platform/download/failure_reason.h"
#include "platform/http/http_address.h"

namespace download {

std::optional<std::string> direct_address(std::string answer) {
  // npos is larger than any size, so min keeps the whole text when there is no zero byte.
  answer.resize(std::min(answer.find('\0'), answer.size()));
  const std::string address(trimmed(answer));
  // Blanks or line ends inside would not survive as one address.
  if (address.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  // An address that split_http_address rejects gives nothing.
  if (!platform::split_http_address(address)) return std::nullopt;
  return address;
}

namespace {

// The bytes the part holds at `range`, or nothing when they cannot be read.
std::optional<std::string> read_part(const std::string& part, ByteRange range) {
  const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Every byte of the range must be read, or nothing is returned.
  std::string bytes(range.end - range.begin, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(range.begin + got));
    // 0 means the file ended before the range did, and a negative value is a read error; both
    // leave `got` short.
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
    // A web page where the first answer was a file counts as an expired link.
    if (is_page_instead(answer.status, answer.content_type, content_type)) {
      decided = Result{Outcome::link_gone, page_instead_of_file().reason};
      return false;
    }
    // Returning false ends the request before its body; on_ended then reports `decided`.
    if (answer.status != 200 && answer.status != 206) {
      const Failure failure = http_status_failure(answer.status);
      decided =
          Result{failure.outlook == Outlook::link_expired ? Outcome::link_gone : Outcome::failed,
                 failure.reason};
      return false;
    }
    const bool ranged = answer.status == 206;
    // A 206 must start at the asked offset, or its bytes would not line up with the part's.
    if (ranged && (!answer.range || answer.range->first != range.begin)) {
      decided = Result{Outcome::failed, http_status_failure(answer.status).reason};
      return false;
    }
    // The answer's length comes from the Content-Range total or a 200's Content-Length; it is
    // weighed only when ours is known.
    if (expected.length != 0 && answer.validator.length != expected.length) {
      decided = Result{Outcome::other_file, {}, ranged};
      return false;
    }
    // `compared` becomes true only when both sides carry an ETag, or a Last-Modified, and it
    // matches.
    bool compared = false;
    if (!answer.validator.etag.empty() && !expected.etag.empty()) {
      if (answer.validator.etag != expected.etag) {
        decided = Result{Outcome::other_file, {}, ranged};
        return false;
      }
      compared = true;
    }
    if (!answer.validator.last_modified.empty() && !expected.last_modified.empty()) {
      if (answer.validator.last_modified != expected.last_modified) {
        decided = Result{Outcome::other_file, {}, ranged};
        return false;
      }
      compared = true;
    }
    // A server that answers the whole file shows no bytes to compare here;
    // the continuation takes such an answer from its first byte anyway, so
    // nothing would be added to the part.
    if (compared || range.begin == range.end || !ranged) {
      // An empty range means the part holds nothing, so the headers alone decide.
      decided = Result{Outcome::same, {}, ranged};
      return false;
    }
    compare_bytes = true;
    return true;
  }

  std::size_t on_body(const char* data, std::size_t size) {
    // `room` is how much of the range is still missing. A longer piece is cut to `room`, and the 0
    // returned ends the request with the body whole: 4 KiB missing and an 8 KiB piece append 4
    // KiB.
    const std::size_t room = static_cast<std::size_t>(range.end - range.begin) - body.size();
    body.append(data, std::min(size, room));
    return size <= room ? size : 0;
  }

  void on_ended(int code) {
    Result result{Outcome::failed, {}};
    // A decision from the headers wins over libcurl's code, such as the write error caused by
    // returning false.
    if (decided) {
      result = *decided;
    } else if (compare_bytes && body.size() == range.end - range.begin) {
      const std::optional<std::string> held = read_part(part, range);
      result = Result{held && *held == body ? Outcome::same : Outcome::other_file, {}, true};
    } else {
      // An end that is clean but has no decision and no full body is reported as a partial file.
      result.reason =
          curl_failure(static_cast<CURLcode>(code == CURLE_OK ? CURLE_PARTIAL_FILE : code)).reason;
    }
    result.validator = validator;
    // Moved out before the call, because `done` may destroy the check and this Impl with it.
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
    // A last stretch of 0-200000 gives 134464-200000; a stretch of 1000 bytes is compared whole.
    impl.range = {last.end - std::min(last.end - last.begin, compared_bytes), last.end};
  }
  // Nothing received yet: the first bytes are asked for, and only the
  // headers are weighed.
  ask.range = impl.range.begin == impl.range.end ? ByteRange{0, 1} : impl.range;
  // Without If-Range the server sends the range even from a changed file, so the check weighs its
  // headers and bytes itself.
  ask.if_range.clear();
  RangeRequest::Handlers handlers;
  // The handlers hold Impl by reference; it outlives the request, which it owns.
  handlers.answered = [&impl](const Answer& answer) { return impl.on_answer(answer); };
  handlers.body = [&impl](const char* data, std::size_t size) { return impl.on_body(data, size); };
  handlers.ended = [&impl](int code) { impl.on_ended(code); };
  impl.request = std::make_unique<RangeRequest>(ask, std::move(handlers));
}

SameFileCheck::~SameFileCheck() = default;

}  // namespace download
