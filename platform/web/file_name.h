// File names as servers send them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The name in a Content-Disposition header's plain `filename=` parameter
// when its bytes are not UTF-8, decoded as GB18030 (the encoding that many
// Chinese servers send, a superset of GBK), as UTF-8 and safe to use as a
// file name.  Nothing when the header has a `filename*=` parameter (whose
// encoding it names), when the name is valid UTF-8 already, or when it is not
// GB18030 either: the toolkit's own reading of the header stands then.
std::optional<std::string> gb18030_file_name(std::string_view content_disposition);

}  // namespace platform
