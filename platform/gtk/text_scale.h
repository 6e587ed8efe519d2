// How large the desktop asks text to be, as GTK takes it from the X
// settings (Xft/DPI, which GNOME's Large Text raises).
#pragma once

#include <functional>

namespace Gtk {
class Widget;
}

namespace platform {

// The desktop's text size relative to 96 dpi: 1.25 at 120 dpi, 1.5 at
// 144 dpi.  A layout designed in pixels never shrinks below its design, so
// a desktop that says nothing, or asks for less than 96 dpi, gives 1; the
// largest scale given is 4.
double desktop_text_scale(Gtk::Widget& widget);

// Calls `changed` with the new scale each time the desktop's text scale
// changes, for as long as `owner` lives.
void watch_desktop_text_scale(Gtk::Widget& owner, std::function<void(double)> changed);

}  // namespace platform
