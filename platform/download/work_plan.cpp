/*
 * Picks the range for the next connection by comparing the largest unassigned range with the
 * largest running rest that can still be halved, and returns whichever gives the larger piece.
 */
#include "platform/download/work_plan.h"

namespace download {

std::optional<Piece> next_piece(const ByteRanges& unassigned, const std::vector<ByteRange>& running,
                                std::uint64_t smallest, bool more_follow) {
  const ByteRange* largest_free = nullptr;
  for (const ByteRange& range : unassigned.ranges())
    if (!largest_free || range.size() > largest_free->size()) largest_free = &range;
  // Only a running rest with a known end and at least twice `smallest` qualifies, so both of its
  // halves are at least `smallest`.
  std::optional<std::size_t> largest_running;
  for (std::size_t i = 0; i < running.size(); ++i)
    if (running[i].end != open_end && running[i].size() >= 2 * smallest &&
        (!largest_running || running[i].size() > running[*largest_running].size()))
      largest_running = i;

  // A range that no one receives goes first, unless halving a running
  // connection's rest gives a larger piece.
  std::uint64_t free_piece = largest_free ? largest_free->size() : 0;
  // The free range is compared at the size it would be handed out; e.g. free 100, running rest
  // 300, smallest 10, more_follow: 50 < 150, so the running rest is split instead.
  if (more_follow && free_piece >= 2 * smallest) free_piece /= 2;
  if (largest_free && (!largest_running || largest_free->end == open_end ||
                       free_piece >= running[*largest_running].size() / 2)) {
    ByteRange range = *largest_free;
    if (more_follow && range.end != open_end && range.size() >= 2 * smallest)
      range.end = range.begin + range.size() / 2;
    return Piece{range, std::nullopt};
  }
  if (largest_running) {
    const ByteRange& rest = running[*largest_running];
    // The new connection takes the upper half; e.g. a rest of [0, 300) yields [150, 300), and the
    // running connection keeps [0, 150).
    return Piece{{rest.begin + rest.size() / 2, rest.end}, largest_running};
  }
  return std::nullopt;
}

}  // namespace download
