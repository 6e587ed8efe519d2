// Texts the program keeps are bytes; what GTK and WebKit take must be UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The bytes as valid UTF-8: every invalid sequence becomes U+FFFD, all other
// bytes stay as they are.  Only for handing a text to the toolkit; the
// program's own copy is never changed.
std::string to_utf8(std::string_view bytes);

// A byte count as people read it, in binary units: "5.0 MiB".
std::string format_size(std::uint64_t bytes);

}  // namespace platform
