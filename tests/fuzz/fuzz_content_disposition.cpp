// libFuzzer target: an answer's header lines as the program reads them once
// more for a file name that WebKit could not decode, the Content-Disposition
// header found in them, and the name taken from its `filename=` parameter
// when its bytes are GB18030.  The input is read both as the header lines
// and as the header's value alone.  Checks:
//   - the value found holds no line end and no blanks around it, and is
//     found whatever the case of the header's name;
//   - a name is never empty, is valid UTF-8 (so holds no NUL), holds no path
//     separator and no control character, and never starts with a dot (so
//     is never "." or "..");
//   - a name already in UTF-8, or a header with an RFC 5987 `filename*=`
//     before the rest, gives no name: WebKit's reading of those stands;
//   - a name so decoded, or one in UTF-8 as WebKit gives it, shortened to a
//     folder's limit fits it, stays valid UTF-8 and is never empty, and a
//     name that fits is left as it is.
#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/download/destinations.h"
#include "platform/web/file_name.h"
#include "platform/web/header_block.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool is_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

void check_shortened(std::string_view name) {
  for (const std::size_t limit : {std::size_t{16}, std::size_t{255}}) {
    const std::string shortened = download::shortened_name(name, limit);
    FUZZ_CHECK(shortened.size() <= limit);
    FUZZ_CHECK(is_utf8(shortened));
    FUZZ_CHECK(!shortened.empty());
    if (name.size() <= limit) FUZZ_CHECK(shortened == name);
  }
}

void check_name(std::string_view content_disposition) {
  const auto name = platform::gb18030_file_name(content_disposition);
  if (!name) return;
  FUZZ_CHECK(!name->empty());
  FUZZ_CHECK(is_utf8(*name));
  FUZZ_CHECK(name->find_first_of("/\\") == std::string::npos);
  for (const char c : *name)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) != 0x7f);
  FUZZ_CHECK(name->front() != '.');
  check_shortened(*name);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto value = platform::header_value(input, "Content-Disposition");
  FUZZ_CHECK(value == platform::header_value(input, "content-DISPOSITION"));
  if (value) {
    FUZZ_CHECK(value->find("\r\n") == std::string::npos);
    FUZZ_CHECK(value->empty() || (!is_blank(value->front()) && !is_blank(value->back())));
    check_name(*value);
  }
  check_name(input);

  FUZZ_CHECK(!platform::gb18030_file_name("attachment; filename*=UTF-8''x" + std::string(input)));
  if (is_utf8(input) && !input.empty()) {
    check_shortened(input);
    if (input.find_first_of("\"\\") == std::string_view::npos)
      FUZZ_CHECK(
          !platform::gb18030_file_name("attachment; filename=\"" + std::string(input) + "\""));
  }
  return 0;
}
