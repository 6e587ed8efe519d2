// One HTTP GET of an address, as the resolve command needs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Bounds of one fetch.  The defaults are the program's; tests shorten them so
// that a stalled server or an endless body is seen in a second.
struct FetchLimits {
  // Giving up on a host that does not accept the connection.
  std::chrono::seconds connect_timeout{60};
  // Ending a transfer that has received nothing for this long.
  std::chrono::seconds stall_timeout{60};
  // Ending a fetch that has run this long in all, however the server
  // trickles its answer.
  std::chrono::seconds total_timeout{120};
  // A resolved address is one line of text: 64 KiB holds any address or
  // error page, and keeps a whole file from filling memory and the window.
  std::size_t max_body_bytes = 64 * 1024;
};

// Fetches `address` with one GET and returns the response body as bytes,
// whatever the status code.  Returns what was read before a failure, and an
// empty string when nothing could be sent: an empty or malformed address, a
// part over its limit, a host that cannot be reached.  A fetch asked for
// while another one waits sends nothing and returns the empty string.
//
// The fetch waits in a loop of the default main context of the calling
// thread: windows keep drawing and other sources keep running meanwhile, and
// any of them may end the wait with cancel_fetch().  Everything runs on the
// calling thread.
//
// The request is HTTP/1.0 with the agent "Mozilla/4.0 (compatible; MSIE 6.0;
// Windows NT 5.0)" and a single "Accept: */*", over a fresh connection that
// is closed when the fetch ends.  It goes through the desktop's proxy, follows
// up to 20 redirects to http and https addresses, and keeps cookies in memory
// for the run.
std::string fetch(std::string_view address, const FetchLimits& limits = {});

// The same request as fetch(), without waiting for it: it runs on the main
// loop of the thread's default context and `done` is called once from that
// loop with the body, as fetch() would return it.  Several may run at once,
// beside a fetch() that waits.  Destroying the request before then ends it,
// and `done` is not called; `done` may destroy it.
class FetchRequest {
 public:
  FetchRequest(std::string_view address, std::function<void(std::string body)> done,
               const FetchLimits& limits = {});
  FetchRequest(const FetchRequest&) = delete;
  FetchRequest& operator=(const FetchRequest&) = delete;
  ~FetchRequest();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Ends the fetch that is waiting, if any, at once: it closes its connection
// and returns the body read so far, as for a read that fails part way.
void cancel_fetch();

// Closes the client session that the first fetch opened, if any.  Called once
// when the program ends; a later fetch would open a new one.
void end_http_session();

}  // namespace platform
