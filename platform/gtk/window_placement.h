// Where a new window appears.
#pragma once

#include <algorithm>
#include <functional>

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

// A rectangle on the screen, in pixels.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window of `width` × `height` goes beside `main` on `screen`: to
// its right with a `gap`, else to its left; where neither side has room for
// the whole width, narrower (down to `minimum_width`) on the side with more
// room; only then against the screen's right edge, over `main`.  Its top is
// `main`'s, moved up as far as needed to stay on the screen.
constexpr ScreenRect beside(const ScreenRect& main, int width, int height, const ScreenRect& screen,
                            int gap = 12, int minimum_width = 360) {
  const int right_room = screen.x + screen.width - (main.x + main.width + gap);
  const int left_room = main.x - gap - screen.x;
  ScreenRect placed{0, main.y, width, height};
  if (right_room < width && left_room < width && std::max(right_room, left_room) >= minimum_width)
    placed.width = std::max(right_room, left_room);
  if (right_room >= placed.width)
    placed.x = main.x + main.width + gap;
  else if (left_room >= placed.width)
    placed.x = main.x - gap - placed.width;
  else
    placed.x = screen.x + screen.width - placed.width;
  if (placed.y + height > screen.y + screen.height) placed.y = screen.y + screen.height - height;
  if (placed.x < screen.x) placed.x = screen.x;
  if (placed.y < screen.y) placed.y = screen.y;
  return placed;
}

// Places `window` beside `main` each time it is mapped, and maps it without
// taking the focus from `main`: the user goes on typing where they were.
// Only X11 lets a program place its windows; elsewhere the compositor
// decides and only the focus is asked for.
void place_beside(Gtk::Window& window, std::function<Gtk::Window*()> main);

}  // namespace platform
