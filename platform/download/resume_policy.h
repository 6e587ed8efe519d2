// When to try again after a break.  What an answer means is answer.h's.
#pragma once

#include <chrono>

#include "platform/download/answer.h"

namespace download {

// How often, and after how long, a broken transfer is tried again.
struct RetryPolicy {
  int attempts = 5;
  std::chrono::milliseconds first_delay{1000};
  // The wait before attempt `n` (1-based): 1, 2, 4, 8, 16 s by default.
  std::chrono::milliseconds delay(int n) const { return first_delay * (1 << (n - 1)); }
};

}  // namespace download
