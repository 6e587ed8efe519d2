// Letting GTK work from inside a test.
#pragma once

#include <string>

#include "tests/support/main_context.h"

namespace Gtk {
class Button;
class Widget;
class Window;
}  // namespace Gtk

namespace test_support {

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
