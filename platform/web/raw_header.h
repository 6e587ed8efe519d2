// A response header as the server sent its bytes.  WebKit's network stack
// keeps header values only as UTF-8, and turns the bytes of a file name sent
// in another encoding into U+FFFD before anything else can see them.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _GCancellable GCancellable;

namespace platform {

// Asks `uri` (http or https) for its headers once more, with a HEAD request
// of its own, and returns the value of the final answer's
// Content-Disposition header byte for byte; nothing when there is none, or on
// any failure.  Waits on the main loop for ten seconds at most.
std::optional<std::string> head_content_disposition(const std::string& uri);

// The same without waiting: the request runs on the main loop, and `done`
// runs there with the answer, unless `cancellable` is cancelled first.
void head_content_disposition_async(const std::string& uri, GCancellable* cancellable,
                                    std::function<void(std::optional<std::string>)> done);

// Asks `uri` for its headers with a HEAD request of its own, sent with
// `user_agent` (when not empty), and calls `done` on the main loop with the
// final answer's HTTP status; nothing is called when no answer comes (within
// ten seconds) or `cancellable` is cancelled first.
void head_status_async(const std::string& uri, const std::string& user_agent,
                       GCancellable* cancellable, std::function<void(long status)> done);

}  // namespace platform
