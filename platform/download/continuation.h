// The rest of a broken download, asked of the same server with libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/download/failure_reason.h"
#include "platform/download/part_file.h"
#include "platform/download/source.h"

namespace download {

// One GET of the bytes after what the part file holds, with Range and
// If-Range, written into the part as the answer says: appended to it, or in
// its place when the server sends the whole file.  It runs in the GLib main
// loop of the thread that creates it (libcurl's multi interface, driven by
// the loop's file descriptor watches and timeouts), so the loop stays free.
class Continuation {
 public:
  enum class Ending {
    complete,   // the part holds the whole file
    broken,     // it ended early; trying again may help
    ask_again,  // the answer did not fit the part: ask again for the whole file
    refused,    // a failure that waiting will not mend
  };
  struct Result {
    Ending ending;
    std::string reason;  // for the user, when not complete
    // For `refused`: whether the user may mend it, or the link has expired.
    Outlook outlook = Outlook::may_pass;
  };
  struct Events {
    // The part's size and the file's whole length (0 when unknown).
    std::function<void(std::uint64_t size, std::uint64_t total)> progress;
    // The part was emptied because the server sends the whole file, which
    // `validator` now describes.
    std::function<void(const Validator& validator)> started_over;
    // Once, at the end; the continuation may be destroyed from inside it.
    std::function<void(const Result& result)> done;
  };

  // Starts at once: the request goes out when the desktop's proxy settings
  // have answered, while the loop runs.  With `from_zero` the whole file is
  // asked for and the part is emptied when it arrives.
  Continuation(const Source& source, const std::string& part, bool from_zero, Events events);
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;
  // Stops the transfer; what the part holds stays.
  ~Continuation();

  // Bytes of body received so far.
  std::uint64_t received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace download
