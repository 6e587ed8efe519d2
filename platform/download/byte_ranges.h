// Which bytes of a file a download holds, is receiving or still misses.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// The end of a range whose file has no known length: it runs to the end of
// whatever the server sends.
inline constexpr std::uint64_t open_end = std::numeric_limits<std::uint64_t>::max();

// A byte count or offset written in decimal digits and nothing else, as
// HTTP headers and the part's map write them.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The bytes from `begin` up to, but not including, `end`.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  std::uint64_t size() const { return end - begin; }
  bool empty() const { return end <= begin; }
  bool operator==(const ByteRange&) const = default;
};

// A set of bytes as ranges, kept in order, none touching another.
class ByteRanges {
 public:
  ByteRanges() = default;
  ByteRanges(std::initializer_list<ByteRange> ranges);

  void add(ByteRange range);
  void remove(ByteRange range);
  void add(const ByteRanges& other);
  void remove(const ByteRanges& other);
  void clear() { m_ranges.clear(); }

  bool empty() const { return m_ranges.empty(); }
  // How many bytes the set holds.
  std::uint64_t bytes() const;
  // Whether every byte of `range` is in the set.
  bool contains(ByteRange range) const;
  // The end of the run of bytes in the set that starts at `from`: `from`
  // itself when that byte is not in the set.
  std::uint64_t run_end(std::uint64_t from) const;
  // The bytes of [0, length) that are not in the set.
  ByteRanges missing(std::uint64_t length) const;
  const std::vector<ByteRange>& ranges() const { return m_ranges; }

  // As text: "BEGIN-END" for each range, separated by commas ("" when
  // empty).  With `max_size`, the smallest ranges are left out until the
  // text fits: the set it describes then holds fewer bytes, never more.
  std::string serialize(std::size_t max_size = std::string::npos) const;
  static std::optional<ByteRanges> parse(std::string_view text);

  bool operator==(const ByteRanges&) const = default;

 private:
  std::vector<ByteRange> m_ranges;
};

}  // namespace download
