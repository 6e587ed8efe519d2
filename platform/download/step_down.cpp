#include "platform/download/step_down.h"

#include <glib.h>

#include <algorithm>

#include "platform/download/host_budget.h"
#include "platform/http/main_loop_transfer.h"

namespace download {
namespace {

// Refusals in a row, at a count of connections that the server has served
// before, that are taken for a moment's crowding (a connection just closed
// that it still counts) before the count is lowered.  A refusal at a count
// the host has not shown that it serves steps down at once, so a download
// draws few refusals (each is a request wasted, and some hosts count them
// against the client).
constexpr int patient_refusals = 2;
// How long a server may still count a connection that we have just closed.
constexpr gint64 crowded_us = 100 * 1000;

}  // namespace

StepDown::StepDown(int max_connections, std::function<void()> wake)
    : m_wake(std::move(wake)),
      m_limit(std::max(1, max_connections)),
      m_hold_off_timer(std::make_unique<platform::MainLoopSource>()) {}

StepDown::~StepDown() = default;

int StepDown::step_down_to(int count) {
  int step = 1;
  while (step * 2 <= count) step *= 2;
  return step;
}

void StepDown::new_attempt() {
  m_refusals = 0;
  m_refusals_in_row = 0;
  stop();
}

void StepDown::stop() {
  m_holding_off = false;
  *m_hold_off_timer = platform::MainLoopSource();
}

void StepDown::note_closed() { m_own_closes.push_back(g_get_monotonic_time()); }

int StepDown::recent_closes() {
  const gint64 since = g_get_monotonic_time() - crowded_us;
  while (!m_own_closes.empty() && m_own_closes.front() < since) m_own_closes.pop_front();
  return static_cast<int>(m_own_closes.size());
}

void StepDown::answered(int answered) { m_peak_answered = std::max(m_peak_answered, answered); }

void StepDown::completed(std::int64_t started_us, int answered) {
  if (m_last_reset_us < started_us) m_peak_completed = std::max(m_peak_completed, answered + 1);
  m_refusals_in_row = 0;
}

// Refused connections are weighed once every open connection has its
// answer: the count the server accepted at once is then known, whatever
// order the answers came in.
void StepDown::settle(bool all_answered, const std::string& address,
                      const std::function<void()>& wait) {
  if (m_refusals == 0 || !all_answered) return;
  // Every connection of the run to the host has its answer too: what the
  // host has served at once is known, over every download of the run.
  if (answered_connections(address) < open_connections(address)) return wait();
  m_refusals = 0;
  const int accepted = step_down_to(std::max({1, m_peak_answered, served_at_once(address)}));
  if (accepted < m_limit) {
    lower(accepted, address);
    m_refusals_in_row = 0;
    return;
  }
  // Refused at a count that the server has served before: a connection
  // just closed may not have left its books yet.  Asked again after a
  // moment, and the count is lowered only when that keeps happening.
  if (++m_refusals_in_row >= patient_refusals) {
    lower(std::max(1, m_limit / 2), address);
    m_refusals_in_row = 0;
    return;
  }
  hold_off(std::chrono::milliseconds(100 << (m_refusals_in_row - 1)));
}

// A connection closed by the server in the middle of its range while
// others go on: the server may close what it finds too many.
void StepDown::reset_in_body(int concurrency, int crowding, int answered,
                             const std::string& address) {
  m_last_reset_us = g_get_monotonic_time();
  // Cut at a count that the server has served to the end of a range
  // before: asked again after a moment, and the count is lowered only
  // when that keeps happening.
  if (concurrency <= m_peak_completed && m_refusals_in_row < patient_refusals) {
    // The others cut in the same moment wait with it.
    if (!m_holding_off) hold_off(std::chrono::milliseconds(100 << m_refusals_in_row++));
    return;
  }
  m_refusals_in_row = 0;
  // The server does not serve as many as it may have counted when this
  // one was opened (ours, and ours just closed that it may not have seen
  // go), but does serve those still running.
  const int shown = step_down_to(std::max({1, answered, concurrency + crowding - 1}));
  if (shown < m_limit) lower(shown, address);
}

void StepDown::lower(int count, const std::string& address) {
  m_limit = std::min(m_limit, count);
  m_peak_answered = std::min(m_peak_answered, m_limit);
  m_peak_completed = std::min(m_peak_completed, m_limit);
  lower_connection_limit(address, m_limit);
}

void StepDown::hold_off(std::chrono::milliseconds wait) {
  m_holding_off = true;
  *m_hold_off_timer = platform::MainLoopSource(g_timeout_add(
      static_cast<guint>(wait.count()),
      [](gpointer data) {
        auto* self = static_cast<StepDown*>(data);
        self->m_hold_off_timer->release();
        self->m_holding_off = false;
        self->m_wake();
        return G_SOURCE_REMOVE;
      },
      this));
}

}  // namespace download
