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
// of its own, and returns the value of its Content-Disposition header
// byte for byte; nothing when there is none, or on any failure.  Blocks for
// at most about ten seconds, or until `cancellable` is cancelled.
std::optional<std::string> head_content_disposition(const std::string& uri,
                                                    GCancellable* cancellable);

// The same away from the main thread (in GIO's thread pool); `done` runs in
// the main context, unless `cancellable` has been cancelled first.
void head_content_disposition_async(const std::string& uri, GCancellable* cancellable,
                                    std::function<void(std::optional<std::string>)> done);

}  // namespace platform
