/*
 * Reads answers for resuming a part. retry_after turns a Retry-After value into a wait, and
 * ContentRange::parse reads a bytes Content-Range. judge weighs a whole answer against the
 * validator held for a part that was asked for from offset `from`, and returns one Verdict: busy,
 * complete, changed, whole_file, fits or refused.
 */
#include "platform/download/resume_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "platform/download/byte_ranges.h"

namespace download {
namespace {

// Only spaces and tabs are stripped, at both ends.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  // Digits only means a count of seconds; any other text is tried as an HTTP date.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // More digits than a wait of this world: a day is as good.
    if (value.size() > 9) return std::chrono::seconds(24 * 60 * 60);
    // At most nine digits always fit a long, so stol cannot overflow here; "120" gives 120 s.
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const time_t then = curl_getdate(std::string(value).c_str(), nullptr);
  // curl_getdate gives -1 for text it cannot read.
  if (then < 0) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(then) - now;
  // A date already past waits 0 s, and part of a second rounds up: 1.2 s left gives 2 s.
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(wait));
}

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
  // The last byte must lie inside the total: 0-999/1000 passes, 0-1000/1000 does not.
  if (range.total && *range.last >= *range.total) return std::nullopt;
  return range;
}

Verdict judge(std::uint64_t from, const Validator& expected, const Answer& answer) {
  const long status = answer.status;
  // Timeouts, rate limits and server errors say nothing about the file.
  if (status == 408 || status == 429 || status >= 500) return Verdict::busy;
  const bool answer_names_version =
      !answer.validator.etag.empty() || !answer.validator.last_modified.empty();
  const bool expected_names_version = !expected.etag.empty() || !expected.last_modified.empty();
  // The versions differ only when both sides name one and same_file disagrees.
  const bool same_version =
      !answer_names_version || !expected_names_version || expected.same_file(answer.validator);
  const std::optional<std::uint64_t> total = answer.range ? answer.range->total : std::nullopt;
  // A total that is known on both sides must match; 0 on our side means that the length is
  // unknown.
  const bool same_length = !total || expected.length == 0 || *total == expected.length;
  if (status == 416) {
    // Asked from past the end: the part is whole when the file still ends
    // where the part does.
    const std::uint64_t end = total.value_or(expected.length);
    // Asked from 1000 and answered 416 with a total of 1000 (or no total and 1000 expected):
    // complete; with a total of 1200: changed.
    return end != 0 && end == from && same_version && same_length ? Verdict::complete
                                                                  : Verdict::changed;
  }
  // A 200 always restarts from byte 0, whatever was asked.
  if (status == 200) return Verdict::whole_file;
  if (status == 206) {
    // The range must start exactly at `from`, or its bytes would land at the wrong offsets.
    if (!answer.range || !answer.range->first || *answer.range->first != from)
      return Verdict::changed;
    if (expected_names_version && (answer_names_version || !expected.if_range().empty()))
      // Either both name the version, or the server answered our If-Range
      // with the range itself.
      return same_version && same_length ? Verdict::fits : Verdict::changed;
    // Nothing names the version on our side: only a length known on both
    // sides can tell the file, unless nothing is held before `from`.
    if (expected.length != 0) return total == expected.length ? Verdict::fits : Verdict::changed;
    return from == 0 ? Verdict::fits : Verdict::changed;
  }
  // Any other status, such as 404 or 304, cannot continue the part.
  return Verdict::refused;
}

}  // namespace download
