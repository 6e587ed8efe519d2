#include "tests/support/main_context.h"

#include <glib.h>

namespace test_support {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop sleeps until one of its sources is ready.  A condition that
  // another thread changes (a test's server counting requests) readies
  // none, so a tick at the lowest priority has the loop look again soon.
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() <= deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

void spin_for(std::chrono::milliseconds duration) {
  spin_until([] { return false; }, duration);
}

}  // namespace test_support
