// How the bytes still to come are shared out between connections.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/download/byte_ranges.h"

namespace download {

// The range for one more connection.  With `split_of`, it is the upper half
// of what the running connection of that index still had to receive: that
// connection now stops where the piece begins.
struct Piece {
  ByteRange range;
  std::optional<std::size_t> split_of;
  bool operator==(const Piece&) const = default;
};

// The next connection takes the largest stretch of work: a range that no
// connection is receiving (`unassigned`), or the rest of a running one
// (`running`, what each still has to receive).  The rest of a running
// connection is split in two, and an unassigned range too when `more_follow`
// (further connections are about to take work), so that the connections end
// at about the same time and no slow one is left with the tail.  Nothing is
// split into pieces shorter than `smallest`.  Nothing when no work is left
// to give.
std::optional<Piece> next_piece(const ByteRanges& unassigned, const std::vector<ByteRange>& running,
                                std::uint64_t smallest, bool more_follow);

}  // namespace download
