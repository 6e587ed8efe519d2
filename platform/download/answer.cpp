#include "platform/download/answer.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <string>

namespace download {
namespace {

// The longest wait a host may ask for, in seconds (68 years): anything
// longer, added to the clocks' nanoseconds, would not fit.
constexpr std::uint64_t longest_wait = std::uint64_t{1} << 31;

std::chrono::seconds wait_of(std::uint64_t seconds) {
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min(seconds, longest_wait)));
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool names_version(const Validator& validator) {
  return !validator.etag.empty() || !validator.last_modified.empty();
}

// Whether a 206 to a request from `from`, whose If-Range named `expected`'s
// version where it has one, is of that same version and length.
bool same_version_and_length(const Validator& expected, const Answer& answer) {
  const bool answer_names = names_version(answer.validator);
  const bool expected_names = names_version(expected);
  const std::optional<std::uint64_t> total = answer.range ? answer.range->total : std::nullopt;
  if (expected_names && (answer_names || !expected.if_range().empty())) {
    // Either both name the version, or the server answered our If-Range
    // with a range, which it gives only for the version named.
    const bool same = !answer_names || expected.same_file(answer.validator);
    return same && (!total || expected.length == 0 || *total == expected.length);
  }
  // A version that the request could not name (a weak ETag) and the
  // answer does not echo is not proven by a length.
  if (expected_names) return false;
  // Nothing names the version on our side: only a length known on both
  // sides can tell the file.
  return expected.length != 0 && total == expected.length;
}

}  // namespace

std::optional<ContentRange> ContentRange::parse(std::string_view value) {
  value = trimmed(value);
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = trimmed(value.substr(0, slash));
  const std::string_view total = trimmed(value.substr(slash + 1));
  ContentRange range;
  if (total != "*") {
    range.total = parse_count(total);
    if (!range.total) return std::nullopt;
  }
  if (span == "*") return range.total ? std::optional(range) : std::nullopt;
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = parse_count(span.substr(0, dash));
  range.last = parse_count(span.substr(dash + 1));
  if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
  if (range.total && *range.last >= *range.total) return std::nullopt;
  return range;
}

bool is_identity(std::string_view content_coding) {
  content_coding = trimmed(content_coding);
  return content_coding.empty() || (content_coding.size() == 8 &&
                                    g_ascii_strncasecmp(content_coding.data(), "identity", 8) == 0);
}

Verdict judge(std::uint64_t from, const Validator& expected, const Answer& answer) {
  const long status = answer.status;
  if (status == 408 || status == 429 || status >= 500) return Verdict::busy;
  // A coded body's offsets are not the file's, and its bytes are not the
  // file's bytes: nothing of it may go into the part.
  if ((status == 200 || status == 206) && !is_identity(answer.content_coding))
    return Verdict::coded;
  const bool answer_names_version = names_version(answer.validator);
  const bool expected_names_version = names_version(expected);
  const bool same_version =
      !answer_names_version || !expected_names_version || expected.same_file(answer.validator);
  const std::optional<std::uint64_t> total = answer.range ? answer.range->total : std::nullopt;
  const bool same_length = !total || expected.length == 0 || *total == expected.length;
  if (status == 416) {
    // Asked from past the end: the part is whole when the file still ends
    // where the part does.
    const std::uint64_t end = total.value_or(expected.length);
    return end != 0 && end == from && same_version && same_length ? Verdict::complete
                                                                  : Verdict::changed;
  }
  if (status == 200) return Verdict::whole_file;
  if (status == 206) {
    if (!answer.range || !answer.range->first || *answer.range->first != from)
      return Verdict::changed;
    if (expected_names_version && (answer_names_version || !expected.if_range().empty()))
      return same_version && same_length ? Verdict::fits : Verdict::changed;
    // Nothing names the version on our side: only a length known on both
    // sides can tell the file, unless nothing is held before `from`.
    if (expected.length != 0) return total == expected.length ? Verdict::fits : Verdict::changed;
    return from == 0 ? Verdict::fits : Verdict::changed;
  }
  return Verdict::refused;
}

std::optional<ByteRange> placed_elsewhere(std::uint64_t from, const Validator& expected,
                                          const Answer& answer) {
  if (answer.status != 206 || !is_identity(answer.content_coding)) return std::nullopt;
  if (!answer.range || !answer.range->first || !answer.range->last || !answer.range->total)
    return std::nullopt;
  const ContentRange& range = *answer.range;
  if (*range.first == from || expected.length == 0 || *range.total != expected.length)
    return std::nullopt;
  if (!same_version_and_length(expected, answer)) return std::nullopt;
  // ContentRange::parse has made sure that the range lies inside TOTAL.
  return ByteRange{*range.first, *range.last + 1};
}

bool refuses_connection(long status) { return status == 503 || status == 429; }

std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  if (const auto seconds = parse_count(value)) return wait_of(*seconds);
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when < 0) return std::nullopt;
  // Counted in whole seconds: a date far ahead (libcurl reads years up to
  // 9999) does not fit in the clock's nanoseconds.  The date is a whole
  // second, so the wait from `now` rounds up as the clock's would.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (when <= now_seconds) return std::chrono::seconds(0);
  return wait_of(static_cast<std::uint64_t>(when - now_seconds));
}

}  // namespace download
