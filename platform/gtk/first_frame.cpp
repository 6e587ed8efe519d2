/*
 * Runs `then` in three stages: it waits for the widget to be mapped, then for its window's frame
 * clock to signal "after-paint", then schedules `then` as a one-shot low-priority idle callback.
 * Each stage disconnects the wait before it, and the destructor drops whichever connection is
 * still live, so the raw `this` captured by the callbacks is never used after destruction.
 */
#include "platform/gtk/first_frame.h"

#include <glibmm/main.h>

namespace platform {

AfterFirstFrame::AfterFirstFrame(Gtk::Widget& widget, std::function<void()> then)
    : m_widget(widget), m_then(std::move(then)) {
  // Once the widget is shown, its window's first frame is painted and on
  // its way to the screen.
  if (m_widget.get_mapped())
    wait_for_frame();
  else
    m_mapped = m_widget.signal_map().connect([this] { wait_for_frame(); });
}

AfterFirstFrame::~AfterFirstFrame() {
  m_mapped.disconnect();
  stop_waiting_for_frame();
  m_running.disconnect();
}

void AfterFirstFrame::wait_for_frame() {
  m_mapped.disconnect();
  m_clock = m_widget.get_frame_clock();
  // Without a frame clock no handler is connected, and `then` never runs.
  if (!m_clock) return;
  // gtkmm has no wrapper for "after-paint".
  m_after_paint = g_signal_connect(m_clock->gobj(), "after-paint",
                                   G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                     auto* self = static_cast<AfterFirstFrame*>(data);
                                     // Disconnected before scheduling, so a later paint cannot
                                     // schedule `then` a second time.
                                     self->stop_waiting_for_frame();
                                     self->m_running = Glib::signal_idle().connect(
                                         [self] {
                                           self->m_then();
                                           // Returning false removes the idle source after this
                                           // one run.
                                           return false;
                                         },
                                         Glib::PRIORITY_LOW);
                                   }),
                                   this);
}

void AfterFirstFrame::stop_waiting_for_frame() {
  if (m_clock && m_after_paint != 0) g_signal_handler_disconnect(m_clock->gobj(), m_after_paint);
  m_after_paint = 0;
  m_clock.reset();
}

}  // namespace platform
