// Notices a page out of sight that keeps a processor core busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

namespace platform {

// Samples, once a second, how long the web processes below this one have
// wanted a processor core (run, or waited to run), as the kernel counts it
// (WebKit gives no process id for a view, but the engine's web processes
// are this program's descendants, named WebKitWebProcess), and calls
// `on_busy` once, from the main loop, when over the last `span` they have
// wanted at least `share` of one core.  A page the user cannot see has
// no reason to: it runs a script that never ends, or mines.  The object
// may be destroyed from inside `on_busy`.
class BusyPageWatch {
 public:
  explicit BusyPageWatch(std::function<void()> on_busy,
                         std::chrono::seconds span = std::chrono::seconds(10), double share = 0.5);
  BusyPageWatch(const BusyPageWatch&) = delete;
  BusyPageWatch& operator=(const BusyPageWatch&) = delete;
  ~BusyPageWatch();

 private:
  struct Sample {
    double seconds;      // since the sample before
    double cpu_seconds;  // the web processes wanted a core meanwhile
  };
  static int on_tick(void* self);
  // Takes a sample; true when the span is full and busy enough.
  bool sample();

  std::function<void()> m_on_busy;
  double m_span;
  double m_share;
  unsigned m_timer = 0;
  long m_last_us;
  std::map<pid_t, double> m_demand;  // each web process's, at the last sample, in seconds
  std::deque<Sample> m_samples;
};

}  // namespace platform
