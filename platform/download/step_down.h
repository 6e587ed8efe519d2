// How many connections one download opens to its host, and how refusals
// and connections cut in the middle lower that count: 8, 4, 2, 1, with
// patience for a moment's crowding, and what the host has shown told to
// the run's budget for it (host_budget.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class MainLoopSource;
}

namespace download {

class StepDown {
 public:
  // `wake` is called from the loop when a hold-off is over.
  StepDown(int max_connections, std::function<void()> wake);
  ~StepDown();

  // The count to open at most now.
  int limit() const { return m_limit; }
  // Whether no connection is to open now: refusals wait to be weighed, or
  // the download holds off after one.
  bool waiting() const { return m_refusals > 0 || m_holding_off; }
  bool holding_off() const { return m_holding_off; }

  // A new attempt, or no connection at all: nothing waits.
  void new_attempt();
  void stop();

  // We have closed a connection (or the first transfer's): the server may
  // count it for a moment still.  recent_closes() counts those.
  void note_closed();
  int recent_closes();
  // `answered` connections (the first transfer's too) have their answers
  // at once now.
  void answered(int answered);
  // A connection opened at `started_us` received its range to the end
  // while `answered` others had theirs: a count the server serves, unless
  // a connection was cut meanwhile.
  void completed(std::int64_t started_us, int answered);
  // A connection was refused; refused() counts it, settle() weighs the
  // refusals once every connection of the run to the host at `address`
  // has its answer (`all_answered`: those of this download), and calls
  // `wait` when the others' are still to come.
  void refused() { ++m_refusals; }
  void settle(bool all_answered, const std::string& address, const std::function<void()>& wait);
  // The server closed a connection in the middle of its range while others
  // went on; it was opened with `concurrency` of ours open (itself
  // included) and `crowding` ours just closed, and `answered` run now.
  void reset_in_body(int concurrency, int crowding, int answered, const std::string& address);
  // The host's limit has come back up to `count` (host_budget.h).
  void raise_to(int count) { m_limit = std::max(m_limit, count); }
  // The server of `address` serves at most `count`.
  void lower(int count, const std::string& address);
  // No connection opens for `wait`.
  void hold_off(std::chrono::milliseconds wait);

  // The largest count of the series 8, 4, 2, 1 that is not above `count`.
  static int step_down_to(int count);

 private:
  std::function<void()> m_wake;
  int m_limit;
  int m_peak_answered = 0;   // the most connections (the first transfer's too) answered at once
  int m_peak_completed = 0;  // the most answered at once when one of them completed its range
  int m_refusals = 0;        // waiting to be weighed once every open connection has its answer
  int m_refusals_in_row = 0;
  bool m_holding_off = false;
  std::unique_ptr<platform::MainLoopSource> m_hold_off_timer;
  std::deque<std::int64_t> m_own_closes;  // when we closed connections of ours, lately
  std::int64_t m_last_reset_us = 0;       // when the server last cut a connection of ours
};

}  // namespace download
