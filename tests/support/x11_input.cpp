#include "tests/support/x11_input.h"

#include <gdkmm/surface.h>
#include <gtkmm/native.h>
#include <gtkmm/widget.h>
// Xlib only after gtkmm: its macros clash with glibmm's names.
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/main_loop.h"

namespace test_support {
namespace {

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) throw std::runtime_error("window tests need an X11 display");
  return gdk_x11_display_get_xdisplay(display);
}

KeyCode key_code(Display* display, const std::string& name) {
  const KeySym symbol = XStringToKeysym(name.c_str());
  if (symbol == NoSymbol) throw std::runtime_error("unknown key " + name);
  return XKeysymToKeycode(display, symbol);
}

// Lets the X server deliver the events and GTK handle them.
void settle() {
  XSync(x_display(), False);
  spin_for(std::chrono::milliseconds(150));
}

}  // namespace

void press_key(const std::string& key, const std::string& modifiers) {
  Display* display = x_display();
  std::vector<KeyCode> held;
  std::istringstream names(modifiers);
  for (std::string name; std::getline(names, name, '+');)
    held.push_back(key_code(display, name == "Shift" ? "Shift_L"
                                     : name == "Alt" ? "Alt_L"
                                                     : "Control_L"));
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  const KeyCode code = key_code(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  settle();
}

void click(Gtk::Widget& widget) {
  Gtk::Native* native = widget.get_native();
  if (!native || !native->get_surface()) throw std::runtime_error("widget is not shown");
  double x = 0, y = 0, surface_x = 0, surface_y = 0;
  widget.translate_coordinates(dynamic_cast<Gtk::Widget&>(*native), widget.get_width() / 2.0,
                               widget.get_height() / 2.0, x, y);
  native->get_surface_transform(surface_x, surface_y);

  Display* display = x_display();
  int root_x = 0, root_y = 0;
  Window child;
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(native->get_surface()->gobj()),
                        DefaultRootWindow(display), static_cast<int>(x + surface_x),
                        static_cast<int>(y + surface_y), &root_x, &root_y, &child);
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  settle();
}

ScreenPlace screen_place(Gtk::Widget& window) {
  Display* display = x_display();
  Gtk::Native* native = window.get_native();
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display, gdk_x11_surface_get_xid(native->get_surface()->gobj()),
                        DefaultRootWindow(display), 0, 0, &x, &y, &child);
  GdkRectangle monitor;
  gdk_monitor_get_geometry(gdk_x11_display_get_primary_monitor(gdk_display_get_default()),
                           &monitor);
  return {x, y, monitor.width, monitor.height};
}

}  // namespace test_support
