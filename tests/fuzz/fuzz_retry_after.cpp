// libFuzzer target: the value of a Retry-After header, as a busy host's
// answer to a download's request gives it: a count of seconds or an HTTP
// date.  Checks that a wait read is never negative, that a count is waited
// for as it says (up to a limit), and that a date far in the past or the
// future is read without overflow (UndefinedBehaviorSanitizer watches the
// arithmetic).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/download/answer.h"
#include "platform/download/byte_ranges.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A fixed moment, so that a run can be repeated: 2026-12-13 00:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797120000);
  const auto wait = download::retry_after(input, now);
  if (!wait) return 0;
  FUZZ_CHECK(wait->count() >= 0);
  if (const auto count = download::parse_count(input))
    FUZZ_CHECK(static_cast<std::uint64_t>(wait->count()) ==
               std::min<std::uint64_t>(*count, std::uint64_t{1} << 31));
  return 0;
}
