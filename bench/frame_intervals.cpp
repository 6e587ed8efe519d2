#include "bench/frame_intervals.h"

namespace bench {

FrameIntervals::FrameIntervals(Gtk::Widget& widget) : m_widget(widget) {
  m_tick = m_widget.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    const auto now = Clock::now();
    if (m_recording && m_have_last)
      m_intervals.push_back(std::chrono::duration<double, std::milli>(now - m_last).count());
    m_last = now;
    m_have_last = m_recording;
    m_widget.queue_draw();
    return true;
  });
}

FrameIntervals::~FrameIntervals() { m_widget.remove_tick_callback(m_tick); }

void FrameIntervals::start_recording() {
  m_intervals.clear();
  m_have_last = false;
  m_recording = true;
}

std::vector<double> FrameIntervals::stop_recording() {
  m_recording = false;
  return std::move(m_intervals);
}

}  // namespace bench
