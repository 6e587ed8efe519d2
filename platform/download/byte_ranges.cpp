/*
 * Keeps a set of bytes as a sorted vector of half-open ranges that never overlap or touch. `add`
 * finds its place by binary search and merges neighbours into it, `remove` rebuilds the vector and
 * cuts ranges around the hole, and `missing` is the span [0, length) minus the set. `serialize`
 * and `parse` turn the set into "BEGIN-END,..." text and back; `parse` accepts only what
 * `serialize` writes.
 */
#include "platform/download/byte_ranges.h"

#include <algorithm>
#include <charconv>

namespace download {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leading spaces, a sign, trailing characters, empty text and values past 2^64-1 all give
  // nothing; "12a", for example, is rejected.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

std::string text_of(const std::vector<ByteRange>& ranges) {
  std::string text;
  for (const ByteRange& range : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.begin) + '-' + std::to_string(range.end);
  }
  return text;
}

}  // namespace

ByteRanges::ByteRanges(std::initializer_list<ByteRange> ranges) {
  for (const ByteRange& range : ranges) add(range);
}

void ByteRanges::add(ByteRange range) {
  if (range.empty()) return;
  // The first range that ends at or after the new one's start may touch it;
  // every range from there that starts at or before its end merges into it.
  auto first = std::lower_bound(m_ranges.begin(), m_ranges.end(), range.begin,
                                [](const ByteRange& r, std::uint64_t at) { return r.end < at; });
  auto last = first;
  while (last != m_ranges.end() && last->begin <= range.end) {
    range.begin = std::min(range.begin, last->begin);
    range.end = std::max(range.end, last->end);
    ++last;
  }
  // When nothing merged, inserting at `first` keeps the order. Otherwise the first merged slot
  // takes the union and the slots after it go, so {0,5},{5,9} plus {3,4} become {0,9}.
  if (first == last) {
    m_ranges.insert(first, range);
  } else {
    *first = range;
    m_ranges.erase(first + 1, last);
  }
}

void ByteRanges::remove(ByteRange range) {
  if (range.empty()) return;
  std::vector<ByteRange> kept;
  // A single removal splits at most one range in two, hence the one extra slot.
  kept.reserve(m_ranges.size() + 1);
  for (const ByteRange& r : m_ranges) {
    // Ranges that only touch the cut stay whole, since ends are exclusive.
    if (r.end <= range.begin || r.begin >= range.end) {
      kept.push_back(r);
      continue;
    }
    if (r.begin < range.begin) kept.push_back({r.begin, range.begin});
    if (r.end > range.end) kept.push_back({range.end, r.end});
  }
  m_ranges = std::move(kept);
}

void ByteRanges::add(const ByteRanges& other) {
  for (const ByteRange& range : other.m_ranges) add(range);
}

void ByteRanges::remove(const ByteRanges& other) {
  for (const ByteRange& range : other.m_ranges) remove(range);
}

std::uint64_t ByteRanges::bytes() const {
  std::uint64_t total = 0;
  for (const ByteRange& range : m_ranges) total += range.size();
  return total;
}

// Because touching ranges are merged, a contained range lies inside one stored run, so the end of
// that run is enough to decide.
bool ByteRanges::contains(ByteRange range) const {
  if (range.empty()) return true;
  return run_end(range.begin) >= range.end;
}

std::uint64_t ByteRanges::run_end(std::uint64_t from) const {
  for (const ByteRange& r : m_ranges)
    if (r.begin <= from && from < r.end) return r.end;
  return from;
}

ByteRanges ByteRanges::missing(std::uint64_t length) const {
  ByteRanges gaps;
  gaps.add({0, length});
  gaps.remove(*this);
  return gaps;
}

std::string ByteRanges::serialize(std::size_t max_size) const {
  std::vector<ByteRange> ranges = m_ranges;
  std::string text = text_of(ranges);
  // Drops the smallest range each round and rewrites the text; when even one range is too long,
  // the result is empty.
  while (text.size() > max_size && !ranges.empty()) {
    ranges.erase(std::min_element(
        ranges.begin(), ranges.end(),
        [](const ByteRange& a, const ByteRange& b) { return a.size() < b.size(); }));
    text = text_of(ranges);
  }
  return text;
}

std::optional<ByteRanges> ByteRanges::parse(std::string_view text) {
  ByteRanges set;
  std::uint64_t previous_end = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // A trailing comma, as in "0-5,", is rejected.
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto begin = parse_count(item.substr(0, dash));
    const auto end = parse_count(item.substr(dash + 1));
    // Written in order and merged: anything else was not written by us.
    if (!begin || !end || *end <= *begin || (!set.empty() && *begin <= previous_end))
      return std::nullopt;
    set.m_ranges.push_back({*begin, *end});
    previous_end = *end;
  }
  return set;
}

}  // namespace download
