// What the server's answer to a range request means for the part, and when
// to try again after a break.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/download/part.h"

namespace download {

// A Content-Range header: "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" in a
// 416 answer (then `first` and `last` are absent).  TOTAL may be "*".
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> total;
  static std::optional<ContentRange> parse(std::string_view value);
};

// The part of an answer that the decision looks at.
struct Answer {
  long status = 0;
  std::optional<ContentRange> range;
  Validator validator;  // the answer's ETag, Last-Modified and whole length
  std::string content_type{};
};

// What an answer to a request for the bytes from `from` on (to some end)
// means, for a file that `expected` describes; its length is 0 when not
// known yet, and then any length fits.
enum class Verdict {
  fits,        // a 206 of the same file, starting at `from`
  whole_file,  // a 200: the whole file, from its first byte
  changed,     // another version or length of the file, or a range elsewhere
  complete,    // a 416 saying that the same file ends at `from`
  busy,        // 408, 429 or a server error: it may pass
  refused,     // any other answer: waiting will not mend it
};
Verdict judge(std::uint64_t from, const Validator& expected, const Answer& answer);

// How often, and after how long, a broken transfer is tried again.
struct RetryPolicy {
  int attempts = 5;
  std::chrono::milliseconds first_delay{1000};
  // The wait before attempt `n` (1-based): 1, 2, 4, 8, 16 s by default.
  std::chrono::milliseconds delay(int n) const { return first_delay * (1 << (n - 1)); }
};

}  // namespace download
