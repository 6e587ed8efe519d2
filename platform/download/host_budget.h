// What each host has shown that it allows, and the connections that the run
// has open to it: one budget per host, shared by every download of the run,
// so that downloads from one host together never open more than it allows.
// A limit learnt from refusals comes back up by itself: after a quiet spell
// without a refusal one more connection is tried, and while the host
// accepts them, one more after each step, up to a ceiling.  Everything runs
// on the main loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace download {

// How a host's learnt limit comes back up.
struct LimitRecovery {
  // Without a refusal for this long, one connection more than the host has
  // shown is tried; a refusal of it goes back to the count before and waits
  // this long again.
  std::chrono::milliseconds quiet{30000};
  // Once the host has answered the count tried, one more is tried after
  // this long.
  std::chrono::milliseconds step{5000};
  // The count at which the limit is forgotten once the host answers it.
  int ceiling = 8;
  // The clock the spells are measured by (unset: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
};
// Sets how every host's limit comes back up from here on.
void set_limit_recovery(LimitRecovery recovery);

// "host:port" of an http or https address (the scheme's port when it names
// none), or the empty string for anything else.
std::string host_key(const std::string& url);

// The most connections to open to the server of `url` at once: `fallback`
// until a server has refused more.
int connection_limit(const std::string& url, int fallback);
// Remembers that the server of `url` serves at most `limit` connections,
// as a refusal or a cut has just shown: a higher limit than the one
// remembered changes nothing but the start of the quiet spell, and a count
// being tried goes back to the last one that the host answered.
void lower_connection_limit(const std::string& url, int limit);
// The connections that the run holds open to the server of `url` now, and
// those of them that it has answered.
int open_connections(const std::string& url);
int answered_connections(const std::string& url);
// The most connections that the server of `url` has answered at once since
// its limit last fell: what it has shown that it serves.
int served_at_once(const std::string& url);

// One connection counted against its host's budget while it lives; moving
// it moves the count, and letting it go frees the place for a download that
// waits for one.
class HostSlot {
 public:
  HostSlot() = default;
  // A place for one more connection to the server of `url`, when fewer
  // than both its limit and `at_most` are open; nothing otherwise.  An
  // address without a host (not http or https) is not counted.
  static std::optional<HostSlot> take(const std::string& url, int at_most);
  // Counts a connection that is open already, whatever the limit: one that
  // another part of the program started (the web view's transfer).
  static HostSlot occupy(const std::string& url);
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  HostSlot(HostSlot&& other) noexcept;
  HostSlot& operator=(HostSlot&& other) noexcept;
  ~HostSlot();

  // The host has answered the connection: it serves it.
  void mark_answered();
  // Frees the place now.
  void release();

 private:
  explicit HostSlot(std::string key) : m_key(std::move(key)) {}
  std::string m_key;  // empty: counts nothing
  bool m_answered = false;
};

// While it lives, `wake` is called each time a place to the server of `url`
// frees up, a connection to it is answered or its limit comes back up; it is called from inside
// those calls (and from inside libcurl's), so it should only schedule work.
class HostWaiter {
 public:
  HostWaiter(const std::string& url, std::function<void()> wake);
  HostWaiter(const HostWaiter&) = delete;
  HostWaiter& operator=(const HostWaiter&) = delete;
  ~HostWaiter();

  // What the budget keeps of a waiter: it holds it weakly.
  struct Entry;

 private:
  std::shared_ptr<Entry> m_entry;
};

}  // namespace download
