/*
 * Carries one download on after the web view's first transfer ends: a whole transfer renames the
 * part to its destination, and any other end counts as a break. A break sets a GLib timeout for
 * the policy's delay, and when it fires a Continuation picks up from the part. The Continuation's
 * done event goes to ended(), which finishes, waits again, fetches from zero or fails. The pending
 * timer and the running continuation are the state that stop_timer(), cancel() and the destructor
 * clear, and the observer hears of each step through changed().
 */
#include "platform/download/download_job.h"

#include <glib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <system_error>

namespace download {

DownloadJob::DownloadJob(std::string destination, Source source, RetryPolicy policy)
    : m_destination(std::move(destination)), m_source(std::move(source)), m_policy(policy) {}

DownloadJob::~DownloadJob() { stop_timer(); }

std::uint64_t DownloadJob::received_by_continuations() const {
  // Continuations that have ended are already counted in m_received_before, and only the running
  // one is added, so no byte is counted twice.
  return m_received_before + (m_continuation ? m_continuation->received() : 0);
}

void DownloadJob::part_created() { store_validator(part(), m_source.validator); }

void DownloadJob::first_transfer_ended(bool whole, const std::string& reason) {
  // Once continuations run, a late report from the first transfer is ignored.
  if (m_state != State::receiving) return;
  m_size = file_size(part()).value_or(0);
  if (whole)
    finish();
  else
    broken(reason);
}

void DownloadJob::resume() {
  if (m_state == State::continuing || m_state == State::saved) return;
  stop_timer();
  m_attempt = 0;
  // Starting from the part's present size means only new bytes reset the count of attempts in
  // broken().
  m_best = file_size(part()).value_or(0);
  continue_now(false);
}

void DownloadJob::cancel() {
  if (m_state == State::saved || m_state == State::cancelled) return;
  stop_timer();
  m_continuation.reset();
  std::error_code ignored;
  std::filesystem::remove(part(), ignored);
  m_state = State::cancelled;
  changed();
}

// Counts an attempt only when the part has not grown past what it held
// before: a server that drops the connection now and then, but sends more
// each time, gets the file to the end.
void DownloadJob::broken(const std::string& reason) {
  m_size = file_size(part()).value_or(0);
  if (m_size > m_best) {
    m_best = m_size;
    m_attempt = 0;
  }
  // With attempts = 3, breaks that bring nothing count attempts 1, 2 and 3, and the fourth fails
  // with an outlook that still lets resume() try.
  if (m_attempt >= m_policy.attempts) return fail({reason, Outlook::may_pass});
  ++m_attempt;
  m_state = State::waiting;
  m_reason = reason;
  const auto wait = m_policy.delay(m_attempt);
  // The id is kept so that stop_timer() can remove a wait that has not fired yet, and the callback
  // zeroes it because the source removes itself.
  m_timer = g_timeout_add(
      static_cast<guint>(wait.count()),
      [](gpointer data) {
        auto* self = static_cast<DownloadJob*>(data);
        self->m_timer = 0;
        self->continue_now(false);
        return G_SOURCE_REMOVE;
      },
      this);
  changed();
}

void DownloadJob::continue_now(bool from_zero) {
  // A part that is not there cannot be continued, so the continuation asks from byte zero.
  if (!file_size(part())) from_zero = true;
  m_state = State::continuing;
  m_reason.clear();
  Continuation::Events events;
  events.progress = [this](std::uint64_t size, std::uint64_t total) {
    m_size = size;
    if (total != 0) m_source.validator.length = total;
    changed();
  };
  events.started_over = [this](const Validator& validator) {
    m_started_over = true;
    m_source.validator = validator;
    m_size = 0;
    store_validator(part(), validator);
    changed();
  };
  events.done = [this, from_zero](const Continuation::Result& result) {
    // The running continuation's count is read before it is destroyed.
    m_received_before += m_continuation->received();
    m_continuation.reset();
    ended(result, from_zero);
  };
  m_continuation = std::make_unique<Continuation>(m_source, part(), from_zero, std::move(events));
  changed();
}

void DownloadJob::ended(const Continuation::Result& result, bool was_from_zero) {
  switch (result.ending) {
    case Continuation::Ending::complete:
      return finish();
    case Continuation::Ending::ask_again:
      // Asked once more for the whole file; an answer that still does not
      // fit counts as a break.
      if (was_from_zero) return broken(result.reason);
      m_started_over = true;
      return continue_now(true);
    case Continuation::Ending::broken:
      return broken(result.reason);
    case Continuation::Ending::refused:
      return fail({result.reason, result.outlook});
  }
}

void DownloadJob::finish() {
  stop_timer();
  std::error_code error;
  std::filesystem::rename(part(), m_destination, error);
  if (error) return fail(file_failure(error.value()));
  // The saved file no longer carries the validator that was kept with the part.
  removexattr(m_destination.c_str(), "user.valdrune.validator");
  m_size = file_size(m_destination).value_or(m_size);
  m_state = State::saved;
  m_reason.clear();
  changed();
}

void DownloadJob::fail(const Failure& failure) {
  stop_timer();
  m_state = State::failed;
  m_reason = failure.reason;
  m_outlook = failure.outlook;
  changed();
}

void DownloadJob::stop_timer() {
  // The guard skips g_source_remove() when no wait is pending.
  if (m_timer) g_source_remove(m_timer);
  m_timer = 0;
}

void DownloadJob::changed() {
  if (m_observer) m_observer();
}

}  // namespace download
