#include "platform/gtk/busy_state.h"

namespace platform {

BusyState::BusyState(Gtk::Window& window, Gtk::Widget& controls,
                     std::function<void()> on_close_request)
    : m_window(window),
      m_controls(controls),
      m_focus(window.get_focus()),
      m_cursor(window.get_cursor()),
      m_on_close_request(std::move(on_close_request)) {
  // Runs before the window's default handler, which would close it.
  m_close_request = m_window.signal_close_request().connect(
      sigc::mem_fun(*this, &BusyState::on_close_request), false);
  // GTK does not pick insensitive widgets for pointer events, so the
  // window's own cursor shows over all of them.
  m_controls.set_sensitive(false);
  m_window.set_cursor("progress");
  gtk_accessible_update_state(GTK_ACCESSIBLE(m_controls.gobj()), GTK_ACCESSIBLE_STATE_BUSY, TRUE,
                              -1);
}

BusyState::~BusyState() {
  m_close_request.disconnect();
  gtk_accessible_reset_state(GTK_ACCESSIBLE(m_controls.gobj()), GTK_ACCESSIBLE_STATE_BUSY);
  m_window.set_cursor(m_cursor);
  m_controls.set_sensitive(true);
  // An insensitive widget loses the focus; give it back to where it was.
  if (m_focus && !m_window.get_focus()) m_focus->grab_focus();
}

bool BusyState::on_close_request() {
  m_close_requested = true;
  if (m_on_close_request) m_on_close_request();
  return true;  // the window stays until the owner closes it
}

}  // namespace platform
