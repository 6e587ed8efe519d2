// Whether a fresh address of a download's file still gives the file that
// its part holds, before any byte from it is added to the part.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/download/byte_ranges.h"
#include "platform/download/part_file.h"
#include "platform/download/range_request.h"

namespace download {

// The resolver's answer as a direct address: its text up to the first zero
// byte, without the blanks and line ends around it.  Nothing when that is
// not an http or https address.
std::optional<std::string> direct_address(std::string answer);

// Asks the fresh address for the last bytes the part holds (at most
// `compared_bytes` of its last received stretch), without If-Range, and
// weighs the answer: the same length, the same ETag or Last-Modified where
// the answer and the part's validator both carry one, and where they carry
// none to compare, the same bytes as the part holds there.  It runs on the
// main loop; `done` is called once from it, and may destroy the check.
class SameFileCheck {
 public:
  static constexpr std::uint64_t compared_bytes = 64 * 1024;

  enum class Outcome {
    same,        // the address gives the part's file
    other_file,  // it gives another file
    link_gone,   // it does not give a file (401, 403, 404, 410, a web page)
    failed,      // no usable answer: a network failure or a server's error
  };
  struct Result {
    Outcome outcome;
    std::string reason{};   // for link_gone and failed, for the user
    bool ranges = false;    // the answer was a range: the address serves ranges
    Validator validator{};  // the answer's, with the whole length
  };

  // `ask` gives the fresh address and how to ask it; its range and
  // If-Range are the check's own.  `expected` is the part's validator,
  // `content_type` the first answer's media type, `held` the part's map.
  SameFileCheck(RangeRequest::Ask ask, const Validator& expected, const std::string& content_type,
                const ByteRanges& held, const std::string& part,
                std::function<void(const Result&)> done);
  SameFileCheck(const SameFileCheck&) = delete;
  SameFileCheck& operator=(const SameFileCheck&) = delete;
  ~SameFileCheck();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace download
