/*
 * Records the milliseconds between frame-clock ticks of a widget that is redrawn on every tick;
 * each tick while recording, and stop_recording, append the time since the last boundary, which
 * start_recording resets.
 */
#include "bench/frame_intervals.h"

namespace bench {

FrameIntervals::FrameIntervals(Gtk::Widget& widget) : m_widget(widget) {
  m_tick = m_widget.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (m_recording) frame_boundary();
    // Queuing a draw on every tick keeps frames coming even when nothing on screen changes.
    m_widget.queue_draw();
    return true;
  });
}

FrameIntervals::~FrameIntervals() { m_widget.remove_tick_callback(m_tick); }

void FrameIntervals::start_recording() {
  m_intervals.clear();
  m_last = Clock::now();
  m_recording = true;
}

std::vector<double> FrameIntervals::stop_recording() {
  if (m_recording) frame_boundary();
  m_recording = false;
  return std::move(m_intervals);
}

void FrameIntervals::frame_boundary() {
  const auto now = Clock::now();
  m_intervals.push_back(std::chrono::duration<double, std::milli>(now - m_last).count());
  m_last = now;
}

}  // namespace bench
