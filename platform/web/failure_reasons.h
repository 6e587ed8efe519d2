// What went wrong with a navigation or a download, in plain Chinese words
// for the downloads window.
#pragma once

#include <string>

typedef struct _GError GError;

namespace platform {

// The reason an answer with this HTTP status (400 or more) is not a file,
// with the status code at its end.
std::string reason_for_http_status(unsigned status);

// The reason a load or download failed with `error`, with the error's
// domain and code at its end.  Never WebKit's or GLib's English message.
std::string reason_for_error(const GError* error);

}  // namespace platform
