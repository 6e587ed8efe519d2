// The time between a window's frames while it is kept drawing.
#pragma once

#include <gtkmm/widget.h>

#include <vector>

#include "bench/bench_support.h"

namespace bench {

// Keeps `widget` drawing: every frame queues a draw for the next, as an
// animation does, until the object goes.  While recording, the time from
// each frame to the next is kept.  The time is taken when GTK starts the
// frame on the main loop, so anything that holds the loop up lengthens it.
// The moments recording starts and stops count as frames too, so that a
// window that draws nothing in between shows the whole time as one interval.
class FrameIntervals {
 public:
  explicit FrameIntervals(Gtk::Widget& widget);
  FrameIntervals(const FrameIntervals&) = delete;
  FrameIntervals& operator=(const FrameIntervals&) = delete;
  ~FrameIntervals();

  void start_recording();
  // Stops recording and gives the intervals (ms) recorded since the start.
  std::vector<double> stop_recording();

 private:
  void frame_boundary();

  Gtk::Widget& m_widget;
  unsigned m_tick = 0;
  bool m_recording = false;
  Clock::time_point m_last;
  std::vector<double> m_intervals;
};

}  // namespace bench
