/*
 * Spins GLib's default context through spin_until until GTK has shown and painted what a test
 * looks at, and searches a widget tree for a button. present_and_wait waits for a mapped, active,
 * laid-out window and then, through wait_until_drawn, for a frame painted after the call.
 */
#include "tests/support/main_loop.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/window.h>

namespace test_support {

bool present_and_wait(Gtk::Window& window) {
  window.present();
  return spin_until([&] {
           return window.get_mapped() && window.is_active() && window.get_child() &&
                  window.get_child()->get_width() > 0;
         }) &&
         wait_until_drawn(window);
}

bool wait_until_drawn(Gtk::Widget& widget) {
  GtkWidget* native = nullptr;
  GdkSurface* surface = nullptr;
  const bool shown = spin_until([&] {
    GtkNative* found = gtk_widget_get_native(widget.gobj());
    native = found ? GTK_WIDGET(found) : nullptr;
    surface = found ? gtk_native_get_surface(found) : nullptr;
    return widget.get_mapped() && widget.get_width() > 0 && surface &&
           gdk_surface_get_mapped(surface);
  });
  if (!shown) return false;
  // The frame asked for here runs the layout and the style of every state
  // change before it, and paints them.
  bool painted = false;
  // The reference keeps the frame clock alive while the handler is connected.
  GdkFrameClock* clock = GDK_FRAME_CLOCK(g_object_ref(gdk_surface_get_frame_clock(surface)));
  const gulong handler = g_signal_connect_swapped(
      clock, "after-paint", G_CALLBACK(+[](bool* done) { *done = true; }), &painted);
  // Queuing a draw forces a frame even when nothing changed, so `painted` gets set.
  gtk_widget_queue_draw(native);
  const bool drawn = spin_until([&] { return painted; });
  g_signal_handler_disconnect(clock, handler);
  g_object_unref(clock);
  return drawn;
}

// Searches depth-first in child order. A hidden button with the label is passed over, but its
// children are still searched.
Gtk::Button* find_button(Gtk::Widget& widget, const std::string& label) {
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget);
      button && button->get_label().raw() == label && button->get_visible())
    return button;
  for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling())
    if (Gtk::Button* found = find_button(*child, label)) return found;
  return nullptr;
}

}  // namespace test_support
