// What a server's answer to one of the download's own requests means: its
// Content-Range, its content coding, its status, and whether its bytes
// belong at the offset asked, elsewhere in the file, or nowhere.  Plain
// functions of the answer's headers; the download acts on what they say.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/download/byte_ranges.h"
#include "platform/download/part_file.h"

namespace download {

// A Content-Range header: "bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" in a
// 416 answer (then `first` and `last` are absent).  TOTAL may be "*".
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> total;
  static std::optional<ContentRange> parse(std::string_view value);
};

// The part of an answer that the decisions look at.
struct Answer {
  long status = 0;
  std::optional<ContentRange> range;
  Validator validator;  // the answer's ETag, Last-Modified and whole length
  std::string content_type{};
  // The Content-Encoding header as sent; empty when there was none.
  std::string content_coding{};
  // How long the server asked to be left alone (Retry-After), when it said.
  std::optional<std::chrono::seconds> retry_after{};
};

// Whether a Content-Encoding value leaves the bytes as the file has them:
// none, or "identity".
bool is_identity(std::string_view content_coding);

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
  coded,       // the file's bytes under a content coding: never written
};
Verdict judge(std::uint64_t from, const Validator& expected, const Answer& answer);

// The bytes a 206 carries when its Content-Range does not start at `from`
// but names a stretch of the same file that `expected` describes (the same
// version, the same whole length, inside the file): they may be written
// where the answer says they belong.  Nothing for any other answer,
// including one of another version or one that reaches past the file.
std::optional<ByteRange> placed_elsewhere(std::uint64_t from, const Validator& expected,
                                          const Answer& answer);

// Whether a status refuses one more connection for now: the server is busy
// (503) or asks for fewer requests (429).
bool refuses_connection(long status);

// The wait a Retry-After value asks for: seconds, or an HTTP date from
// `now` on (never negative).  Nothing for a value that is neither.
std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now);

}  // namespace download
