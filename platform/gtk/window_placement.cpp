#include "platform/gtk/window_placement.h"

#include <gtkmm/window.h>

#include <algorithm>
// Xlib only after gtkmm: its macros clash with glibmm's names.
#include <gdk/x11/gdkx.h>

namespace platform {
namespace {

GdkSurface* surface_of(Gtk::Window& window) {
  return window.get_surface() ? window.get_surface()->gobj() : nullptr;
}

}  // namespace

void center_on_primary_monitor(Gtk::Window& window, int width, int height) {
  window.signal_map().connect([&window, width, height] {
    GdkDisplay* display = window.get_display()->gobj();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GdkMonitor* monitor = gdk_x11_display_get_primary_monitor(display);
    GdkSurface* surface = surface_of(window);
    if (!monitor || !surface) return;

    GdkRectangle screen;
    gdk_monitor_get_geometry(monitor, &screen);
    const int scale = gdk_surface_get_scale_factor(surface);
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                (screen.x + centred_edge(screen.width, width)) * scale,
                (screen.y + centred_edge(screen.height, height)) * scale);
  });
}

void place_beside(Gtk::Window& window, std::function<Gtk::Window*()> main) {
  // A user time of 0 tells an X11 window manager not to give the window the
  // focus when it is mapped (EWMH's _NET_WM_USER_TIME); the surface exists
  // once the window is realized, before it is mapped.
  window.signal_realize().connect([&window] {
    GdkSurface* surface = surface_of(window);
    if (surface && GDK_IS_X11_SURFACE(surface)) gdk_x11_surface_set_user_time(surface, 0);
  });
  window.signal_map().connect([&window, main = std::move(main)] {
    GdkDisplay* display = window.get_display()->gobj();
    Gtk::Window* beside_this = main();
    if (!GDK_IS_X11_DISPLAY(display) || !beside_this) return;
    GdkSurface* surface = surface_of(window);
    GdkSurface* main_surface = surface_of(*beside_this);
    if (!surface || !main_surface) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, main_surface);
    if (!monitor) return;

    // Where the main window's content lies on the screen, in X's pixels.
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(xdisplay, gdk_x11_surface_get_xid(main_surface),
                          DefaultRootWindow(xdisplay), 0, 0, &x, &y, &child);
    const int scale = gdk_surface_get_scale_factor(surface);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const ScreenRect screen{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                            geometry.height * scale};
    const ScreenRect main_rect{x, y, gdk_surface_get_width(main_surface) * scale,
                               gdk_surface_get_height(main_surface) * scale};
    // The surface may not have its full width yet when it is mapped: the
    // width asked for counts.
    int default_width = 0, default_height = 0;
    window.get_default_size(default_width, default_height);
    const int width = std::max(gdk_surface_get_width(surface), default_width) * scale;
    const int height = gdk_surface_get_height(surface) * scale;
    const ScreenRect placed = beside(main_rect, width, height, screen, 12 * scale, 360 * scale);
    if (placed.width != width) {
      window.set_default_size(placed.width / scale, -1);
      XMoveResizeWindow(xdisplay, gdk_x11_surface_get_xid(surface), placed.x, placed.y,
                        placed.width, height);
    } else {
      XMoveWindow(xdisplay, gdk_x11_surface_get_xid(surface), placed.x, placed.y);
    }
  });
}

}  // namespace platform
