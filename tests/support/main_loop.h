// Letting GTK work from inside a test.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace Gtk {
class Button;
class Widget;
class Window;
}  // namespace Gtk

namespace test_support {

// Runs the default main context until `done` holds or `timeout` has passed;
// returns whether `done` held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the default main context for `duration`.
void spin_for(std::chrono::milliseconds duration);

// Shows `window` and runs the main context until it is mapped, active and
// laid out; returns whether that happened in time.
bool present_and_wait(Gtk::Window& window);

// The first button labelled `label` inside `widget`, if it is shown.
Gtk::Button* find_button(Gtk::Widget& widget, const std::string& label);

}  // namespace test_support
