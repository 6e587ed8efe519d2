// The seam between a download and its first transfer: the web view's own
// transfer of the file, which writes the part from its first byte until
// the download takes over.  The web engine implements FirstTransfer; the
// download holds it in a FirstTransferRun, and needs neither WebKit nor the
// engine's module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/download/host_budget.h"

namespace download {

// The first transfer of a download: the one the web view made, WebKit's
// own.  It writes the file from its first byte under a hidden name beside
// the destination, of which the part is a second name (a hard link), so
// that what it received survives WebKit deleting its file when it stops.
class FirstTransfer {
 public:
  enum class Ending {
    whole,      // it delivered the whole file
    broken,     // it ended early; the part holds what it received
    stopped,    // stop() took effect; the part holds what it received
    cancelled,  // cancelled, here or by WebKit; nothing is kept
  };
  struct Events {
    // Bytes written so far.
    std::function<void(std::uint64_t written)> progress;
    // Once; from then on WebKit writes nothing more.  The transfer may be
    // destroyed from inside it.
    std::function<void(Ending ending, const std::string& reason)> ended;
  };

  virtual ~FirstTransfer() = default;

  virtual void set_events(Events events) = 0;
  // Writes to the hidden name beside `destination` from now on, with
  // `part` as a second name for it.
  virtual void write_to(const std::string& destination, const std::string& part) = 0;
  // Removes what a transfer left under the hidden name beside
  // `destination`: one of an earlier run, ended by a crash, when this one
  // will not write there (a part of that run goes on instead), or this one
  // once it is cancelled.
  virtual void remove_leftovers(const std::string& destination) = 0;
  // Stops WebKit's transfer, keeping what it wrote; ended() follows.
  virtual void stop() = 0;
  // Stops it and keeps nothing (also when no destination was chosen).
  virtual void cancel() = 0;
};

// Removes what a first transfer of an earlier run, ended by a crash, left
// under the hidden names beside `destination` (see write_to()): a second
// name for the bytes of the part, which would keep them on the disk after
// the part is saved or removed.
void remove_first_transfer_leftovers(const std::string& destination);
// The hidden name beside `destination` under which a first transfer writes.
std::string first_transfer_path(const std::string& destination);

// The download's side of the seam: the first transfer it was handed, from
// then until the transfer has ended, and where it stands.  It alone knows
// whether the first transfer runs (writes the part, or has been asked to
// stop and not yet ended).
class FirstTransferRun {
 public:
  struct Events {
    std::function<void(std::uint64_t written)> progress;
    // It has ended, `whole` or not (then with the reason for the user);
    // its bytes are the download's now.
    std::function<void(bool whole, const std::string& reason)> ended;
    // It was cancelled, here or by WebKit.
    std::function<void()> cancelled;
  };

  FirstTransferRun() = default;
  FirstTransferRun(const FirstTransferRun&) = delete;
  FirstTransferRun& operator=(const FirstTransferRun&) = delete;
  // Lets go of a transfer still running, which tells nothing more.
  ~FirstTransferRun();

  // Takes `transfer` over; what it tells goes to `events`.
  void take(std::unique_ptr<FirstTransfer> transfer, Events events);
  FirstTransfer* transfer() const { return m_transfer.get(); }

  // It writes the part from now on; from `url`, whose host counts it as
  // one of its connections while it runs.
  void start();
  void count_against(const std::string& url) { m_slot = HostSlot::occupy(url); }
  // Whether it runs: writing, or asked to stop and not yet ended.
  bool runs() const { return m_stage != Stage::none; }
  bool stopping() const { return m_stage == Stage::stopping; }
  // No longer counted as running: its end changes nothing.
  void let_go() {
    m_stage = Stage::none;
    m_slot.reset();
  }
  // The bytes it has written so far, as it last said; heard() records a
  // new count.
  std::uint64_t written() const { return m_written; }
  void heard(std::uint64_t written);

  // Asks it to stop, once, keeping what it wrote.
  void stop();
  // Cancels it, keeping nothing, and lets go of it.
  void cancel();
  // Stops it when it has written nothing for longer than `limit`: the
  // same rule as for the download's own connections.  Its end then says
  // that the connection timed out.
  void check_silence(std::chrono::milliseconds limit);

 private:
  enum class Stage { none, running, stopping };
  void on_ended(FirstTransfer::Ending ending, const std::string& reason);

  std::unique_ptr<FirstTransfer> m_transfer;
  Events m_events;
  std::optional<HostSlot> m_slot;  // its place in its host's budget while it runs
  Stage m_stage = Stage::none;
  std::uint64_t m_written = 0;
  std::int64_t m_heard_us = 0;  // when it last wrote
  bool m_silent = false;        // stopped for its silence
};

}  // namespace download
