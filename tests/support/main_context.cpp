#include "tests/support/main_context.h"

#include <glib.h>

namespace test_support {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Never block: a short sleep keeps the loop from spinning hot while idle.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  spin_until([] { return false; }, duration);
}

}  // namespace test_support
