// Letting GTK work from inside a test.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Runs the default main context until `done` holds or `timeout` has passed;
// returns whether `done` held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the default main context for `duration`.
void spin_for(std::chrono::milliseconds duration);

}  // namespace test_support
