// One download from the moment its destination is chosen: its state, its
// part file, the retries after a break and the rename at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/download/continuation.h"
#include "platform/download/part_file.h"
#include "platform/download/resume_policy.h"

namespace download {

// The first transfer is someone else's (the web view's), writing into the
// part file; this object takes over when it ends.  A break is followed by
// continuations, each after the policy's wait, until the file is whole, the
// attempts are spent, or a failure will not pass.  It needs no display.
class DownloadJob {
 public:
  enum class State {
    receiving,   // the first transfer runs
    waiting,     // broken; the next attempt starts after a wait
    continuing,  // a continuation runs
    saved,       // whole and under the chosen name
    failed,      // stopped; resume() tries again
    cancelled,   // stopped by the user; the part is gone
  };

  DownloadJob(std::string destination, Source source, RetryPolicy policy = {});
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;
  // Stops what runs and keeps the part: the download can continue later.
  ~DownloadJob();

  // Called after every change of state or progress.
  void set_observer(std::function<void()> observer) { m_observer = std::move(observer); }

  // The cookies for the source's address, when they become known.
  void set_cookies(std::string cookies) { m_source.cookies = std::move(cookies); }
  // The first transfer has created the part: the file's validator is kept
  // with it from now on.
  void part_created();
  // The first transfer ended: `whole` when it delivered the whole file,
  // otherwise with what the part holds and `reason` for the user.
  void first_transfer_ended(bool whole, const std::string& reason = {});
  // Continues from the part now: the user's 继续, or a part left by an
  // earlier run.  Resets the count of attempts.
  void resume();
  // Stops and removes the part.
  void cancel();

  State state() const { return m_state; }
  const std::string& destination() const { return m_destination; }
  std::string part() const { return part_path(m_destination); }
  const Source& source() const { return m_source; }
  // Why it is waiting or has failed.
  const std::string& reason() const { return m_reason; }
  // Whether a failure may be mended by resume(): not when the link has
  // expired or the same address will fail the same way.
  bool resumable() const {
    return m_state == State::failed && m_outlook != Outlook::link_expired &&
           m_outlook != Outlook::will_not_pass;
  }
  // What may mend the failure, once failed.
  Outlook outlook() const { return m_outlook; }
  // The attempt that waits or runs (1 to the policy's number), 0 before any.
  int attempt() const { return m_attempt; }
  const RetryPolicy& policy() const { return m_policy; }
  // The part's size and the whole length (0 when unknown), as last seen.
  std::uint64_t size() const { return m_size; }
  std::uint64_t total() const { return m_source.validator.length; }
  // Whether the server sent the file again from its start.
  bool started_over() const { return m_started_over; }
  // Bytes received by continuations, over all attempts.
  std::uint64_t received_by_continuations() const;

 private:
  void broken(const std::string& reason);
  void continue_now(bool from_zero);
  void ended(const Continuation::Result& result, bool was_from_zero);
  void finish();
  void fail(const Failure& failure);
  void stop_timer();
  void changed();

  std::string m_destination;
  Source m_source;
  RetryPolicy m_policy;
  State m_state = State::receiving;
  std::string m_reason;
  Outlook m_outlook = Outlook::may_pass;
  bool m_started_over = false;
  int m_attempt = 0;
  std::uint64_t m_size = 0;
  std::uint64_t m_best = 0;  // the largest the part has been in this round of attempts
  std::uint64_t m_received_before = 0;
  std::unique_ptr<Continuation> m_continuation;
  unsigned m_timer = 0;
  std::function<void()> m_observer;
};

}  // namespace download
