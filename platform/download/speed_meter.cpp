/*
 * Keeps (time, bytes) samples in a deque and measures the speed between the oldest and the newest
 * of them.
 */
#include "platform/download/speed_meter.h"

#include <cmath>

namespace download {
namespace {

constexpr std::int64_t window_us = 3 * 1000 * 1000;

}  // namespace

void SpeedMeter::sample(std::int64_t now_us, std::uint64_t received) {
  if (!m_samples.empty() && received < m_samples.back().second) m_samples.clear();
  // The oldest sample goes only while the second is at least three seconds old, so the span just
  // covers the window and two samples remain.
  m_samples.emplace_back(now_us, received);
  while (m_samples.size() > 2 && now_us - m_samples[1].first >= window_us) m_samples.pop_front();
}

double SpeedMeter::speed() const {
  if (m_samples.size() < 2) return 0;
  const auto& [first_us, first_bytes] = m_samples.front();
  const auto& [last_us, last_bytes] = m_samples.back();
  if (last_us <= first_us || last_bytes < first_bytes) return 0;
  return static_cast<double>(last_bytes - first_bytes) * 1e6 /
         static_cast<double>(last_us - first_us);
}

std::optional<std::chrono::seconds> SpeedMeter::time_left(std::uint64_t remaining, double speed) {
  if (remaining == 0) return std::chrono::seconds(0);
  if (speed < 1) return std::nullopt;
  // 1000 bytes at 300 B/s take 4 s.
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining) / speed)));
}

}  // namespace download
