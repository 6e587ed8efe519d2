// Where a new window appears.
#pragma once

namespace Gtk {
class Window;
}

namespace platform {

// Centres `window` (its frame `width` × `height` pixels) on the primary
// monitor each time it is mapped: left = (monitor width − width) / 2, top =
// (monitor height − height) / 2, truncated toward zero.  Only X11 lets a
// program place its windows; elsewhere the compositor decides and this does
// nothing.
void center_on_primary_monitor(Gtk::Window& window, int width, int height);

// The left or top edge that centres `size` pixels on `screen` pixels.  A
// screen smaller than the window gives a negative edge, used as it is.
constexpr int centred_edge(int screen, int size) { return (screen - size) / 2; }

}  // namespace platform
