// Reading one header out of an answer's header lines, as the server sent
// their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of the header `name` (any case) in `head`: a status line and
// header lines, each ending in CR LF.  The first such header counts, its
// value without the blanks around it and byte for byte otherwise; nothing
// when there is none.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

}  // namespace platform
