// What went wrong with a navigation or a download in the web view, in the
// sentences of download::failure_reason for the downloads window.
#pragma once

#include <string>

typedef struct _GError GError;

namespace platform {

// The reason an answer with this HTTP status (400 or more) is not a file,
// with the status code at its end.
std::string reason_for_http_status(unsigned status);

// The reason a load or download failed with `error`: a sentence, never
// WebKit's or GLib's English message nor the error's domain; an error the
// table does not know is named by a short code a developer can look up.
std::string reason_for_error(const GError* error);

}  // namespace platform
