// The first transfer of a download, as the list of downloads drives it:
// the web view's own, handed over by the web engine's adapter.  The engine
// lives in a module of its own, loaded late: what crosses between the two
// is this interface, so the list and the transfers that follow need
// neither WebKit nor the module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
    // Once; from then on WebKit writes nothing more.
    std::function<void(Ending ending, const std::string& reason)> ended;
  };

  virtual ~FirstTransfer() = default;

  virtual void set_events(Events events) = 0;
  // Writes to the hidden name beside `destination` from now on, with
  // `part` as a second name for it.
  virtual void write_to(const std::string& destination, const std::string& part) = 0;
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

}  // namespace download
