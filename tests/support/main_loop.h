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

// Shows `window` and runs the main context until it is mapped, active, laid
// out and drawn; returns whether that happened in time.
bool present_and_wait(Gtk::Window& window);

// Runs the main context until `widget` is mapped and laid out on a surface
// that the display shows, and its window has painted a frame since the call:
// then what it shows, and where, is what GTK's state says.  Returns whether
// that happened in time.
bool wait_until_drawn(Gtk::Widget& widget);

// The first button labelled `label` inside `widget`, if it is shown.
Gtk::Button* find_button(Gtk::Widget& widget, const std::string& label);

}  // namespace test_support
