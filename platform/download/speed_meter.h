// How fast a download's bytes come, over the last few seconds, and the
// time left at that speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace download {

// Samples of the bytes received, taken by the download's clock a few times
// a second; the speed is taken over the last three seconds of them.
class SpeedMeter {
 public:
  // `received` bytes are in at `now_us` (the monotonic clock).  Fewer than
  // before (the part started again) start the measure again.
  void sample(std::int64_t now_us, std::uint64_t received);
  void clear() { m_samples.clear(); }
  // Bytes per second; 0 before two samples.
  double speed() const;
  // The time `remaining` bytes take at `speed`, rounded up; nothing when
  // no byte comes.
  static std::optional<std::chrono::seconds> time_left(std::uint64_t remaining, double speed);

 private:
  std::deque<std::pair<std::int64_t, std::uint64_t>> m_samples;
};

}  // namespace download
