// libFuzzer target: the map of received bytes that a part keeps in its
// extended attribute (user.valdrune.ranges), as a later run reads it back.
// Checks:
//   - a map read holds ranges in order, none empty and none touching the
//     next, as the set keeps them;
//   - written back, it reads as the same map;
//   - written to fit a limit, as the part stores it, the text fits, reads
//     back, and claims no byte that the map does not hold;
//   - the bytes it misses of the file up to its last byte are exactly the
//     others: together they make the whole file, and none is in both.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/download/byte_ranges.h"
#include "tests/fuzz/fuzz_check.h"

using download::ByteRange;
using download::ByteRanges;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto map = ByteRanges::parse(input);
  if (!map) return 0;

  const auto& ranges = map->ranges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    FUZZ_CHECK(!ranges[i].empty());
    if (i > 0) FUZZ_CHECK(ranges[i - 1].end < ranges[i].begin);
  }

  FUZZ_CHECK(ByteRanges::parse(map->serialize()) == map);

  const std::size_t limit = input.size() / 2;
  const std::string shortened = map->serialize(limit);
  FUZZ_CHECK(shortened.size() <= limit);
  const auto kept = ByteRanges::parse(shortened);
  FUZZ_CHECK(kept);
  for (const ByteRange& range : kept->ranges()) FUZZ_CHECK(map->contains(range));

  if (map->empty()) return 0;
  const std::uint64_t length = ranges.back().end;
  const ByteRanges gaps = map->missing(length);
  FUZZ_CHECK(gaps.bytes() + map->bytes() == length);
  for (const ByteRange& gap : gaps.ranges()) FUZZ_CHECK(map->run_end(gap.begin) == gap.begin);
  ByteRanges whole = *map;
  whole.add(gaps);
  FUZZ_CHECK(whole == ByteRanges({{0, length}}));
  return 0;
}
