// A window that waits for work it started: drawn and movable, but deaf to
// its controls, and closed only once the work is over.
#pragma once

#include <gdkmm/cursor.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <functional>

namespace platform {

// While it exists, `controls` (the window's content, without its title bar)
// take no input and the pointer shows the "progress" cursor over `window`:
// clicks and keys on the controls meanwhile are dropped, not kept for later.
// The title bar still moves, minimises and closes the window.  A request to
// close the window is held back while the state lasts: `on_close_request`
// runs, to end the work early, and close_requested() tells the owner to close
// the window once it has left the busy state.  On leaving, the controls,
// cursor and keyboard focus are as they were.
class BusyState {
 public:
  BusyState(Gtk::Window& window, Gtk::Widget& controls, std::function<void()> on_close_request);
  BusyState(const BusyState&) = delete;
  BusyState& operator=(const BusyState&) = delete;
  ~BusyState();

  bool close_requested() const { return m_close_requested; }

 private:
  bool on_close_request();

  Gtk::Window& m_window;
  Gtk::Widget& m_controls;
  Gtk::Widget* m_focus;
  Glib::RefPtr<Gdk::Cursor> m_cursor;
  std::function<void()> m_on_close_request;
  sigc::connection m_close_request;
  bool m_close_requested = false;
};

}  // namespace platform
