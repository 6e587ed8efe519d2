#include "tests/support/x11_input.h"

#include <gdkmm/surface.h>
#include <gtest/gtest.h>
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

// Watches every surface for a press and release that the test sends, from
// before it is sent until GTK has handled it.  It sees each event through an
// emission hook, which runs before the surface's handlers, so once it has
// seen the release, the emission that hands the release to GTK is over as
// well.  A press that closes its window (Alt+F4) leaves a release that no
// surface receives: then the surface's going ends the wait.
class Delivery {
 public:
  Delivery(GdkEventType press, GdkEventType release, guint code)
      : m_press(press), m_release(release), m_code(code) {
    m_signal = g_signal_lookup("event", GDK_TYPE_SURFACE);
    m_hook = g_signal_add_emission_hook(m_signal, 0, &Delivery::on_event, this, nullptr);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    g_signal_remove_emission_hook(m_signal, m_hook);
    if (m_pressed_on) g_object_unref(m_pressed_on);
  }

  // Waits until GTK has handled the release; false when it never came.
  bool wait() {
    XSync(x_display(), False);
    return spin_until([&] {
      return m_released || (m_pressed_on && (gdk_surface_is_destroyed(m_pressed_on) ||
                                             !gdk_surface_get_mapped(m_pressed_on)));
    });
  }

 private:
  static gboolean on_event(GSignalInvocationHint*, guint count, const GValue* values,
                           gpointer data) {
    auto* self = static_cast<Delivery*>(data);
    if (count < 2) return TRUE;
    auto* event = static_cast<GdkEvent*>(g_value_get_pointer(&values[1]));
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type != self->m_press && type != self->m_release) return TRUE;
    const guint code = type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE
                           ? gdk_key_event_get_keycode(event)
                           : gdk_button_event_get_button(event);
    if (code != self->m_code) return TRUE;
    if (type == self->m_release) {
      self->m_released = true;
    } else if (!self->m_pressed_on) {
      self->m_pressed_on = GDK_SURFACE(g_object_ref(g_value_get_object(&values[0])));
    }
    return TRUE;  // stay installed
  }

  GdkEventType m_press, m_release;
  guint m_code;
  guint m_signal = 0;
  gulong m_hook = 0;
  GdkSurface* m_pressed_on = nullptr;  // a reference of our own
  bool m_released = false;
};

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
  Delivery delivery(GDK_KEY_PRESS, GDK_KEY_RELEASE, code);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  if (!delivery.wait()) ADD_FAILURE() << "no window received the key " << key;
}

void click(Gtk::Widget& widget) {
  // A window that has just appeared may not be in its place, or laid out,
  // yet: the pointer would meet whatever lay there before.
  if (!wait_until_drawn(widget)) {
    ADD_FAILURE() << "the widget to click was never drawn";
    return;
  }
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
  Delivery delivery(GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE, 1);
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  if (!delivery.wait()) ADD_FAILURE() << "no window received the click";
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
