// Work that waits until a window is on the screen.
#pragma once

#include <gdkmm/frameclock.h>
#include <gtkmm/widget.h>

#include <functional>

namespace platform {

// Runs `then` once, after `widget`'s window has painted its first frame,
// from the main loop below the priority of drawing and input: the start
// never waits for it.  Nothing runs once this object has gone.
class AfterFirstFrame {
 public:
  AfterFirstFrame(Gtk::Widget& widget, std::function<void()> then);
  AfterFirstFrame(const AfterFirstFrame&) = delete;
  AfterFirstFrame& operator=(const AfterFirstFrame&) = delete;
  ~AfterFirstFrame();

 private:
  void wait_for_frame();
  void stop_waiting_for_frame();

  Gtk::Widget& m_widget;
  std::function<void()> m_then;
  sigc::connection m_mapped;              // waits for the widget to be shown
  Glib::RefPtr<Gdk::FrameClock> m_clock;  // of its window, while waiting
  unsigned long m_after_paint = 0;        // waits for that window's first frame
  sigc::connection m_running;             // runs, from the loop, after that frame
};

}  // namespace platform
