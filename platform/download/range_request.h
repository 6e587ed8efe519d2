// One GET of a range of a file's bytes, over the run's shared connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/download/byte_ranges.h"
#include "platform/download/resume_policy.h"

namespace download {

// Asks for `range` with Range and If-Range, the view's cookies (for the
// address's own host only), agent and referrer, follows redirects, and hands
// over the answer's headers and then its body as they arrive.  It runs on
// the GLib main loop of the thread's default context (platform's
// MainLoopTransfer); connections are reused between requests to one host.
class RangeRequest {
 public:
  struct Ask {
    std::string url;
    std::string proxy;  // as libcurl takes it; empty for a direct connection
    std::string cookies;
    std::string user_agent;
    std::string referrer;
    std::string if_range;  // empty: no If-Range
    ByteRange range;       // its end may be open_end
  };
  struct Handlers {
    // The final answer's status and headers, before its body; false ends
    // the request without reading the body.  Called from inside libcurl:
    // it must not start or end requests.
    std::function<bool(const Answer& answer)> answered;
    // A piece of the body.  Returns how much of it was taken: less ends the
    // request, and `pause` holds the piece (and the connection) until
    // resume().  Called from inside libcurl, as `answered`.
    std::function<std::size_t(const char* data, std::size_t size)> body;
    // Once, from the main loop, with libcurl's result (a CURLcode); the
    // request may be destroyed from inside it.
    std::function<void(int code)> ended;
  };
  static constexpr std::size_t pause = 0x10000001;  // libcurl's CURL_WRITEFUNC_PAUSE

  // Starts at once; an ending found before the request goes out is
  // reported from the loop too, never from inside the constructor.
  RangeRequest(const Ask& ask, Handlers handlers);
  RangeRequest(const RangeRequest&) = delete;
  RangeRequest& operator=(const RangeRequest&) = delete;
  // Ends the request if it still runs: a connection in the middle of an
  // answer is closed, and nothing more is called.
  ~RangeRequest();

  // Lets a paused body go on.
  void resume();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace download
