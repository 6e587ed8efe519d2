#include "platform/gtk/window_placement.h"

#include <gtkmm/window.h>
// Xlib only after gtkmm: its macros clash with glibmm's names.
#include <gdk/x11/gdkx.h>

namespace platform {

void center_on_primary_monitor(Gtk::Window& window, int width, int height) {
  window.signal_map().connect([&window, width, height] {
    GdkDisplay* display = window.get_display()->gobj();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    GdkMonitor* monitor = gdk_x11_display_get_primary_monitor(display);
    GdkSurface* surface = window.get_surface() ? window.get_surface()->gobj() : nullptr;
    if (!monitor || !surface) return;

    GdkRectangle screen;
    gdk_monitor_get_geometry(monitor, &screen);
    const int scale = gdk_surface_get_scale_factor(surface);
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                (screen.x + centred_edge(screen.width, width)) * scale,
                (screen.y + centred_edge(screen.height, height)) * scale);
  });
}

}  // namespace platform
