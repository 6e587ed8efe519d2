// How the web engine hands its downloads to the program's list of them.
// The engine lives in a module of its own, loaded late: what crosses
// between the two is these interfaces, so the list, its window and the
// transfers that follow need neither WebKit nor the module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/download/source.h"

namespace platform {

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
  // Removes what a transfer of an earlier run, ended by a crash, left
  // under the hidden name beside `destination`, when this one will not
  // write there: a part of that run goes on instead.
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

// A navigation that 下载 started, as the downloads window shows it while
// the navigation has had no answer: after a moment a row says that the
// program connects to the host, then what the host answered, and after a
// longer silence that the host sends nothing, with 重试 and 取消.  The row
// goes when the handle goes, unless it shows a failure or a cancel by then,
// or 重试 was pressed (the next navigation to the same address takes it).
class NavigationRow {
 public:
  // What the row asks of the engine: to stop the navigation (取消), and,
  // once the row shows, to find out what the host answers, by a request of
  // its own, and tell `answered` its HTTP status.
  struct Actions {
    std::function<void()> cancel;
    std::function<void(std::function<void(long status)> answered)> probe;
  };

  virtual ~NavigationRow() = default;
  // The host is busy (`reason`): attempt `attempt` of `attempts` follows in
  // `seconds`.  The row shows at once.
  virtual void show_waiting(const std::string& reason, int attempt, int attempts, int seconds) = 0;
  // The navigation failed for good (`reason`); the row offers 继续, which
  // navigates to the address again.
  virtual void show_failed(const std::string& reason) = 0;
};

// The program's list of downloads, as the web engine reaches it.
class DownloadList {
 public:
  virtual ~DownloadList() = default;

  // WebKit's answer for `source` is a file that the view does not show:
  // the list asks the user where it goes, as `suggested_name`, and takes
  // the transfer over.
  virtual void add(std::unique_ptr<FirstTransfer> transfer, const download::Source& source,
                   const std::string& suggested_name) = 0;
  // A row saying that `address` could not be opened, and why.
  virtual void show_not_opened(const std::string& address, const std::string& reason) = 0;
  // A row saying that `address` opened a web page, with buttons to open it
  // in the desktop's browser and to `stop` it.  The result marks the row
  // as left, with why, once the page is stopped or replaced.
  virtual std::function<void(const std::string& why)> show_web_page(const std::string& address,
                                                                    std::function<void()> stop) = 0;
  // The engine starts the navigation to `address` that 下载 asked for; the
  // handle lives until the navigation has its answer or fails.
  virtual std::unique_ptr<NavigationRow> watch_navigation(const std::string& address,
                                                          NavigationRow::Actions actions) = 0;
};

}  // namespace platform
