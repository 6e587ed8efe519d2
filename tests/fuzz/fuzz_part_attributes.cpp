// libFuzzer target: the other two extended attributes that a part keeps,
// as a later run reads them back: the version of the file it belongs to
// (user.valdrune.validator) and where it came from (user.valdrune.source).
// Each, once read, is written back and must read as the same; a source
// always has an address.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/download/part_file.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto validator = download::Validator::parse(input)) {
    FUZZ_CHECK(validator->etag.find('\n') == std::string::npos);
    FUZZ_CHECK(validator->last_modified.find('\n') == std::string::npos);
    FUZZ_CHECK(download::Validator::parse(validator->serialize()) == validator);
  }

  if (const auto source = download::KeptSource::parse(input)) {
    FUZZ_CHECK(!source->url.empty());
    FUZZ_CHECK(download::KeptSource::parse(source->serialize()) == source);
  }
  return 0;
}
