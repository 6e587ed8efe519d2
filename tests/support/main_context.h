// Waiting for events on GLib's default main context, for tests with or
// without a display.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// How long a test waits for an event before it calls its absence a fault.
// WebKit starts a web and a network process for a view's first load, and on
// a machine whose cores are busy with other builds and tests that has taken
// more than ten seconds; an event that has not come within a minute is not
// late but missing.
inline constexpr std::chrono::milliseconds event_limit = std::chrono::minutes(1);

// Runs the default main context until `done` holds or `timeout` has passed;
// returns whether `done` held.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = event_limit);

// Runs the default main context for `duration`.  Only for a test that shows
// that something does not happen and has no later event to wait for.
void spin_for(std::chrono::milliseconds duration);

}  // namespace test_support
