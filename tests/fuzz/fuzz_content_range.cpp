// libFuzzer target: the value of a Content-Range header, as a range
// request reads it, and the one parser of decimal counts that it and the
// part's map share.  Checks:
//   - a range read has its first byte at or before its last, and its last
//     before the total where there is one; "bytes */TOTAL" has a total;
//   - the range written back in the header's own form reads as the same;
//   - a count is read only from decimal digits, and its decimal text reads
//     as the same count.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/download/answer.h"
#include "platform/download/byte_ranges.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string header_text(const download::ContentRange& range) {
  const std::string span =
      range.first ? std::to_string(*range.first) + "-" + std::to_string(*range.last) : "*";
  return "bytes " + span + "/" + (range.total ? std::to_string(*range.total) : "*");
}

bool same(const download::ContentRange& a, const download::ContentRange& b) {
  return a.first == b.first && a.last == b.last && a.total == b.total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto range = download::ContentRange::parse(input)) {
    if (range->first) {
      FUZZ_CHECK(range->last && *range->first <= *range->last);
      if (range->total) FUZZ_CHECK(*range->last < *range->total);
    } else {
      FUZZ_CHECK(!range->last && range->total);
    }
    const auto again = download::ContentRange::parse(header_text(*range));
    FUZZ_CHECK(again && same(*again, *range));
  }

  if (const auto count = download::parse_count(input)) {
    FUZZ_CHECK(!input.empty());
    for (const char c : input) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(download::parse_count(std::to_string(*count)) == count);
  }
  return 0;
}
