// Real keyboard and pointer input for window tests, sent through the X
// server with the XTest extension, so that it reaches the window the way a
// user's does.
#pragma once

#include <string>

namespace Gtk {
class Widget;
}

namespace test_support {

// Presses and releases a key, e.g. "Tab", "Escape", "Return", "F4", with
// modifiers held: any of "Shift", "Alt", "Control" joined by "+", e.g.
// press_key("Tab", "Shift").  Returns once GTK has handled the release (or
// the window that took the press has gone); a key that no window receives
// fails the test.
void press_key(const std::string& key, const std::string& modifiers = "");

// Clicks the first pointer button at the middle of `widget`, once the widget
// is drawn in its place, and returns once GTK has handled the release.
void click(Gtk::Widget& widget);

// Where the top-left corner of `window`'s frame is on the screen, and the size
// of the primary monitor.
struct ScreenPlace {
  int x, y, monitor_width, monitor_height;
};
ScreenPlace screen_place(Gtk::Widget& window);

}  // namespace test_support
