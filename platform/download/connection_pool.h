// Who fetches which range of one download's file: the download's own
// connections, the proof that the server serves ranges of the same file,
// the sharing out of the missing bytes and the splitting of the largest
// range, the count of connections the server has shown it serves, and the
// one rule for a connection that falls silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/download/byte_ranges.h"
#include "platform/download/failure_reason.h"
#include "platform/download/host_budget.h"
#include "platform/download/part.h"
#include "platform/download/range_request.h"
#include "platform/download/step_down.h"

namespace download {

struct Connection;

// The connections write what they receive into the part, at its offsets;
// the part holds a byte only once it is written.  What their ends mean for
// the download (a break, a failure, the whole file, another version, an
// expired link) the pool tells its owner, which decides what follows.
// Everything runs on the GLib main loop of the thread's default context.
class ConnectionPool {
 public:
  struct Limits {
    // The most connections at once.
    int max_connections = 8;
    // A file at least this long is fetched over several connections.
    std::uint64_t several_from = 4 * 1024 * 1024;
    // A range is split only when both halves are at least this long.
    std::uint64_t smallest_piece = 1024 * 1024;
    // A connection that receives nothing for this long gives up its range.
    std::chrono::milliseconds silence{15000};
  };

  // What the pool asks of the download it works for, and what it tells it.
  class Owner {
   public:
    // The request for `range` at the file's address as it is now, with
    // If-Range for the part's version; nothing while the way to the
    // address (the desktop's proxy) is still looked up, after which the
    // owner calls fill() or probe() again.
    virtual std::optional<RangeRequest::Ask> ask(ByteRange range) = 0;
    // The file's address now.
    virtual const std::string& address() const = 0;
    // The first answer's media type: a web page where a file that is not
    // one was means that the link has expired.
    virtual const std::string& expected_type() const = 0;
    // Whether the first transfer still writes the part from its start.
    virtual bool first_transfer_runs() const = 0;
    // Whether the download receives now (first transfer or continuing).
    virtual bool receiving() const = 0;
    // Whether an expired link can be replaced by a fresh one.
    virtual bool can_refresh() const = 0;

    // Called from inside libcurl; the owner acts on them from the loop.
    // The whole length has been learnt, or the part started again from zero
    // for the whole file that a range request got: the file's length is to
    // be reserved, and the change told.
    virtual void length_learnt(bool started_again) = 0;
    // The probe's answer proves ranges: the first transfer may be stopped.
    virtual void probe_proved_ranges() = 0;
    // The host answered another range than asked, whose bytes go where it
    // says: the row tells it.
    virtual void answered_elsewhere() = 0;
    // More work may be given out: call fill() from the loop.
    virtual void work_due() = 0;

    // Called from the loop, with what a connection's end means.
    virtual void connection_ended() = 0;  // nothing for the download: more work may follow
    virtual void file_complete() = 0;     // the part may hold the whole file now
    virtual void broken(const std::string& why) = 0;
    virtual void failed(const Failure& failure) = 0;
    virtual void another_version(const Validator& fresh) = 0;
    virtual void link_gone() = 0;
    // The probe found the link expired: whether a fresh one is on its way.
    virtual bool refresh_for_probe() = 0;

   protected:
    ~Owner() = default;
  };

  ConnectionPool(Owner& owner, Part& part, Limits limits);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // While the first transfer runs, and has written `first_written` bytes:
  // one request for the second half of a long file shows whether the
  // server serves ranges of the same file.
  void probe(std::uint64_t first_written);
  // Opens connections for the part's missing bytes: first one whose answer
  // proves the file, then, once it has, up to the count the server allows.
  void fill();

  // The first transfer has ended with `size` bytes in the part, stopped
  // by the download when `stopped`.  A probe goes on as the first
  // connection of the rest, skipping what the first transfer wrote; false
  // when there is none.
  bool carry_on_probe(std::uint64_t size, bool stopped);
  // A new attempt: nothing is proven, no refusal is pending.
  void new_attempt();
  // Ends every connection; what they wrote stays in the part.
  void stop();
  // The address changed and its check showed no range: the next
  // connection proves the file again.
  void forget_proof() { m_proven = false; }
  // The first transfer goes on alone: no probe is asked for any more.
  void rule_out_several() { m_several_ruled_out = true; }
  // The address's host has answered, in this run or an earlier one.
  void host_answered() { m_host_answered = true; }
  // How long the last refusal asked to be left alone (Retry-After), once.
  std::optional<std::chrono::seconds> take_asked_wait() { return std::exchange(m_asked_wait, {}); }
  // A connection of ours (or the first transfer) has just been closed: the
  // server may count it for a moment still.
  void note_closed();

  // Gives the range of each connection silent for longer than the limit to
  // others.  Called by the download's clock, on time.
  void check_silence();

  int size() const { return static_cast<int>(m_connections.size()); }
  bool empty() const { return m_connections.empty(); }
  // Whether so few connections run on an expired address, the first
  // transfer's too, that a fresh one is worth asking for now.
  bool few_running() const;
  // The bytes that connections are receiving now, within `length`.
  ByteRanges in_flight(std::uint64_t length) const;

 private:
  bool start(ByteRange range, bool prover, bool probe);
  std::optional<HostSlot> take_slot();
  void wait_for_host();
  bool place_elsewhere(Connection& c, const Answer& answer);
  std::unique_ptr<Connection> take(Connection* c);
  void drop(Connection* c);
  int open_count() const;
  int answered_count() const;
  bool on_answer(Connection& c, const Answer& answer);
  std::size_t on_body(Connection& c, const char* data, std::size_t size);
  void on_ended(Connection* c, int code);
  void handle_end(const Connection& c, int code);
  void probe_ended(const Connection& c, int code);
  bool link_gone(const Connection& c, int code) const;
  void settle();

  Owner& m_owner;
  Part& m_part;
  Limits m_limits;
  std::vector<std::unique_ptr<Connection>> m_connections;
  bool m_proven = false;             // a fitting range answer came in this attempt
  bool m_several_ruled_out = false;  // the server has not shown that it serves ranges
  bool m_host_answered = false;
  // What the server has shown of its limits, and the count of connections.
  StepDown m_step;
  // Answers that named another range than the one asked for; a host that
  // keeps doing it is asked over one connection only.
  int m_misplaced_answers = 0;
  std::optional<std::chrono::seconds> m_asked_wait;  // the last refusal's Retry-After
  // Wakes the download when a place to its host frees up; made when it
  // first waits for one.
  std::optional<HostWaiter> m_waiter;
  std::string m_waiter_key;
};

}  // namespace download
