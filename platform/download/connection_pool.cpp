#include "platform/download/connection_pool.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>

#include "platform/download/curl_support.h"
#include "platform/download/host_budget.h"
#include "platform/download/work_plan.h"
#include "platform/http/main_loop_transfer.h"

namespace download {
namespace {

// The disk is asked to start writing what a connection wrote after this
// many new bytes, so that the fdatasync before the rename finds little left.
constexpr std::uint64_t writeback_every = 4 * 1024 * 1024;

}  // namespace

// One request of the download's own, and what it has done so far.
struct Connection {
  std::unique_ptr<RangeRequest> request;
  HostSlot slot;              // its place in its host's budget, given back when it goes
  bool page_instead = false;  // a web page came where the file was
  std::uint64_t asked_from = 0;
  std::uint64_t next = 0;        // the offset of the next body byte
  std::uint64_t end = 0;         // where it stops; a split moves it closer
  std::uint64_t skip_below = 0;  // bytes before this are already in the part
  bool probe = false;            // asked while the first transfer runs, to see whether ranges work
  bool prover = false;           // the first request of a continuation: its answer proves the file
  bool answered = false;         // its answer fits: the body is the file's
  bool misplaced = false;        // its answer named a range it could not give us
  bool reached_end = false;
  bool paused = false;
  bool silenced = false;
  int concurrency = 0;  // our connections open when it started, itself included
  int crowding = 0;     // ours closed just before it started, which the server may still count
  Verdict verdict = Verdict::busy;
  Answer answer;  // status 0 when none came
  int write_error = 0;
  std::uint64_t written = 0;
  gint64 started_us = 0;
  std::uint64_t flushed_from = 0;  // what it wrote from here on is not yet on its way to the disk
  gint64 last_activity_us = 0;

  // What it still has to receive.
  ByteRange rest() const { return {std::max(next, skip_below), end}; }
};

ConnectionPool::ConnectionPool(Owner& owner, Part& part, Limits limits)
    : m_owner(owner),
      m_part(part),
      m_limits(limits),
      m_step(limits.max_connections, [this] { m_owner.work_due(); }) {}

ConnectionPool::~ConnectionPool() {
  // Nothing wakes the download from here on; its places go to others.
  m_waiter.reset();
  m_connections.clear();
}

void ConnectionPool::probe(std::uint64_t first_written) {
  if (!m_owner.first_transfer_runs() || m_several_ruled_out || !m_connections.empty()) return;
  const std::uint64_t total = m_part.length();
  if (total < m_limits.several_from || host_key(m_owner.address()).empty()) return;
  if (connection_limit(m_owner.address(), m_step.limit()) <= 1) return;
  const std::uint64_t from = total / 2;
  if (first_written + 2 * m_limits.smallest_piece > from) return;
  start({from, total}, false, true);
}

void ConnectionPool::fill() {
  if (m_connections.empty() && !m_proven) {
    // One request first, for the first missing bytes: its answer shows
    // whether the server still has the same file and serves ranges.  Of a
    // file whose length is not known, it asks from the end of what the
    // part holds on.
    if (m_part.length() == 0) {
      start({m_part.held().run_end(0), open_end}, true, false);
      return;
    }
    const ByteRanges missing = m_part.missing();
    if (!missing.empty()) start(missing.ranges().front(), true, false);
    return;
  }
  if (!m_proven || m_step.holding_off() || m_part.length() == 0) return;
  // Refused connections are not replaced before the count they show is
  // weighed.
  settle();
  if (m_step.waiting()) return;
  // The host's limit comes back up by itself, and the download is woken
  // when it does.
  const int host_allows = connection_limit(m_owner.address(), m_limits.max_connections);
  m_step.raise_to(host_allows);
  if (host_allows < m_limits.max_connections) wait_for_host();
  const int allowed =
      m_part.length() < m_limits.several_from || m_misplaced_answers >= 2
          ? 1
          : std::min(m_step.limit(), connection_limit(m_owner.address(), m_step.limit()));
  // Each new connection takes the largest stretch of work left.
  int want = allowed - static_cast<int>(m_connections.size());
  // Until the host has shown its limit, connections are added one at a
  // time, each once the one before has its answer: a host that allows
  // fewer then refuses one request, not all those beyond its limit.
  const bool limit_shown =
      connection_limit(m_owner.address(), m_limits.max_connections + 1) <= m_limits.max_connections;
  while (want > 0) {
    if (!limit_shown && std::any_of(m_connections.begin(), m_connections.end(),
                                    [](const auto& c) { return !c->answered; }))
      break;
    ByteRanges unassigned = m_part.missing();
    std::vector<ByteRange> running;
    for (const auto& c : m_connections) {
      unassigned.remove(c->rest());
      running.push_back(c->rest());
    }
    const auto piece = next_piece(unassigned, running, m_limits.smallest_piece, want > 1);
    if (!piece) break;
    if (!start(piece->range, false, false)) break;
    if (piece->split_of) m_connections[*piece->split_of]->end = piece->range.begin;
    --want;
  }
}

bool ConnectionPool::carry_on_probe(std::uint64_t size, bool stopped) {
  if (stopped) m_step.note_closed();
  Connection* probe = nullptr;
  for (const auto& c : m_connections)
    if (c->probe) probe = c.get();
  if (!probe) return false;
  m_proven = probe->answered;
  probe->probe = false;
  probe->prover = !probe->answered;
  probe->skip_below = std::max(probe->skip_below, size);
  if (probe->end <= size) {
    drop(probe);
  } else if (probe->paused) {
    probe->paused = false;
    probe->request->resume();
  }
  return true;
}

void ConnectionPool::new_attempt() {
  m_proven = false;
  m_step.new_attempt();
}

void ConnectionPool::stop() {
  m_connections.clear();
  m_step.stop();
}

int ConnectionPool::open_count() const {
  return static_cast<int>(m_connections.size()) + (m_owner.first_transfer_runs() ? 1 : 0);
}

bool ConnectionPool::few_running() const { return open_count() <= m_step.limit() / 2; }

int ConnectionPool::answered_count() const {
  int count = m_owner.first_transfer_runs() ? 1 : 0;
  for (const auto& c : m_connections)
    if (c->answered) ++count;
  return count;
}

ByteRanges ConnectionPool::in_flight(std::uint64_t length) const {
  ByteRanges flying;
  for (const auto& c : m_connections) {
    const ByteRange rest = c->rest();
    flying.add({rest.begin, std::min(rest.end, length)});
  }
  return flying;
}

// Opens a connection for `range`, once the way to the address is known and
// the host's budget has a place for it; false when it cannot open now (the
// download is woken to try again).
bool ConnectionPool::start(ByteRange range, bool prover, bool probe) {
  // A host that has answered another range than asked is asked for
  // everything from the first byte wanted on: whatever stretch it then
  // names, the bytes wanted lie in it, and the connection stops at the end
  // of its own range.
  const ByteRange asked = m_misplaced_answers > 0 ? ByteRange{range.begin, open_end} : range;
  const std::optional<RangeRequest::Ask> ask = m_owner.ask(asked);
  if (!ask) return false;
  std::optional<HostSlot> slot = take_slot();
  if (!slot) return false;
  auto connection = std::make_unique<Connection>();
  Connection* c = connection.get();
  c->slot = std::move(*slot);
  c->asked_from = c->next = c->flushed_from = range.begin;
  c->end = range.end;
  c->prover = prover;
  c->probe = probe;
  c->concurrency = open_count() + 1;
  c->started_us = c->last_activity_us = g_get_monotonic_time();
  c->crowding = m_step.recent_closes();
  RangeRequest::Handlers handlers;
  handlers.answered = [this, c](const Answer& answer) { return on_answer(*c, answer); };
  handlers.body = [this, c](const char* data, std::size_t size) { return on_body(*c, data, size); };
  handlers.ended = [this, c](int code) { on_ended(c, code); };
  m_connections.push_back(std::move(connection));
  c->request = std::make_unique<RangeRequest>(*ask, std::move(handlers));
  return true;
}

// A place for one more connection in the host's budget, shared with every
// download of the run; without one, the download is woken when one frees
// up.
std::optional<HostSlot> ConnectionPool::take_slot() {
  std::optional<HostSlot> slot = HostSlot::take(m_owner.address(), m_limits.max_connections);
  if (!slot) wait_for_host();
  return slot;
}

// Wakes the download at the next change at its host: a place that frees
// up, an answer to another download's connection.
void ConnectionPool::wait_for_host() {
  const std::string key = host_key(m_owner.address());
  if (m_waiter && m_waiter_key == key) return;
  m_waiter.reset();
  m_waiter.emplace(m_owner.address(), [this] { m_owner.work_due(); });
  m_waiter_key = key;
}

// From inside libcurl: a 206 that does not start where it was asked.  Its
// bytes go where its Content-Range says, when that is a stretch of the same
// file; only those from the offset asked on are written, the others being
// held or asked of another connection already.  Returns false when nothing
// of it can be written, and the answer is refused.
bool ConnectionPool::place_elsewhere(Connection& c, const Answer& answer) {
  if (answer.status != 206) return true;
  const std::optional<ByteRange> placed = placed_elsewhere(c.asked_from, m_part.version(), answer);
  if (!placed) {
    // Of another version: the part starts again, as for a whole answer of
    // it.  Of the same version but nowhere in the file: refused.
    if (answer.range && answer.range->first && *answer.range->first != c.asked_from &&
        same_version(m_part.version(), answer.validator)) {
      c.misplaced = true;
      c.verdict = Verdict::refused;
    }
    return !c.misplaced;
  }
  ++m_misplaced_answers;
  m_owner.answered_elsewhere();
  const std::uint64_t end = std::min(c.end, placed->end);
  if (std::max(placed->begin, c.asked_from) >= end) {
    c.misplaced = true;
    c.verdict = Verdict::refused;
    return false;
  }
  c.next = c.flushed_from = placed->begin;
  c.skip_below = std::max(c.skip_below, c.asked_from);
  c.end = end;
  c.verdict = Verdict::fits;
  return true;
}

std::unique_ptr<Connection> ConnectionPool::take(Connection* c) {
  const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                  [c](const auto& held) { return held.get() == c; });
  if (found == m_connections.end()) return nullptr;
  std::unique_ptr<Connection> taken = std::move(*found);
  m_connections.erase(found);
  return taken;
}

void ConnectionPool::drop(Connection* c) {
  take(c);
  m_step.note_closed();
}

void ConnectionPool::note_closed() { m_step.note_closed(); }

// From inside libcurl: decides on an answer before its body.
bool ConnectionPool::on_answer(Connection& c, const Answer& answer) {
  c.answer = answer;
  m_host_answered = true;
  c.last_activity_us = g_get_monotonic_time();
  c.verdict = judge(c.asked_from, m_part.version(), answer);
  // A web page where the file was (a host's login or "link expired"
  // page) is not the file, whatever its status.
  if (is_page_instead(answer.status, answer.content_type, m_owner.expected_type())) {
    c.page_instead = true;
    c.verdict = Verdict::refused;
    return false;
  }
  // Coded bytes never go into the part.
  if (c.verdict == Verdict::coded) return false;
  if (c.verdict == Verdict::changed && !place_elsewhere(c, answer)) return false;
  // The whole of another version, in answer to an If-Range that named
  // ours: the file has changed.  (The first request of a continuation
  // takes such an answer as the new file.)
  if (c.verdict == Verdict::whole_file && !c.prover &&
      whole_of_another_version(m_part.version(), answer))
    c.verdict = Verdict::changed;
  if (c.verdict == Verdict::fits) {
    if (m_part.length() == 0 && answer.validator.length != 0) {
      // The first length the download learns.
      m_part.set_length(answer.validator.length);
      c.end = std::min(c.end, m_part.length());
      m_owner.length_learnt(false);
    }
    c.answered = true;
    c.slot.mark_answered();
    m_step.answered(answered_count());
    if (c.probe) m_owner.probe_proved_ranges();
    if (c.prover) m_proven = true;
    m_owner.work_due();
    return true;
  }
  if (c.verdict == Verdict::whole_file && c.prover && !m_owner.first_transfer_runs()) {
    // The server sends the whole file in answer to a range: the part
    // starts again from zero with it, over this one connection.
    if (const int error = m_part.start_again()) {
      c.write_error = error;
      return false;
    }
    m_part.set_version(answer.validator);
    c.asked_from = c.next = c.skip_below = 0;
    c.end = m_part.length() != 0 ? m_part.length() : open_end;
    c.answered = true;
    m_owner.length_learnt(true);
    m_owner.work_due();
    return true;
  }
  return false;
}

// From inside libcurl: writes a piece of the body at its offset.
std::size_t ConnectionPool::on_body(Connection& c, const char* data, std::size_t size) {
  // The first transfer's bytes are someone else's until it has ended.
  if (c.probe && m_owner.first_transfer_runs()) {
    c.paused = true;
    return RangeRequest::pause;
  }
  c.last_activity_us = g_get_monotonic_time();
  const std::uint64_t from = c.next;
  const std::uint64_t to = from + size;
  const std::uint64_t write_from = std::max(from, c.skip_below);
  const std::uint64_t write_to = std::min(to, c.end);
  if (write_from < write_to) {
    if (const int error =
            m_part.write(data + (write_from - from), write_to - write_from, write_from)) {
      c.write_error = error;
      return 0;
    }
    c.written += write_to - write_from;
    if (write_to - c.flushed_from >= writeback_every) {
      // What this connection wrote lately goes to the disk, now and in
      // the background.
      m_part.start_writeback(c.flushed_from, write_to - c.flushed_from);
      c.flushed_from = write_to;
    }
  }
  if (to >= c.end) {
    // Its range is done; a range cut short by a split ends the request.
    c.next = c.end;
    c.reached_end = true;
    return to == c.end ? size : static_cast<std::size_t>(c.end - from);
  }
  c.next = to;
  return size;
}

void ConnectionPool::on_ended(Connection* c, int code) {
  const std::unique_ptr<Connection> ended = take(c);
  if (ended) handle_end(*ended, code);
}

// Whether a connection's end shows that its address no longer gives the
// file: 401, 403, 404 or 410, a web page where the file was, or a host
// that answered before and no longer resolves.
bool ConnectionPool::link_gone(const Connection& c, int code) const {
  if (c.page_instead) return true;
  if (c.answer.status != 0)
    return http_status_failure(c.answer.status).outlook == Outlook::link_expired;
  return code == CURLE_COULDNT_RESOLVE_HOST && m_host_answered;
}

void ConnectionPool::handle_end(const Connection& c, int code) {
  if (!m_owner.receiving()) return;
  if (c.write_error) return m_owner.failed(file_failure(c.write_error));
  const bool first_runs = m_owner.first_transfer_runs();
  if (c.probe && first_runs) return probe_ended(c, code);
  const bool last = m_connections.empty() && !first_runs;
  if (c.silenced) {
    if (last) return m_owner.broken("连接超时");
    return m_owner.connection_ended();
  }
  if (c.reached_end && code != CURLE_OK) m_step.note_closed();  // cut short at a split
  if (c.reached_end || (code == CURLE_OK && c.answered && c.written > 0)) {
    if (code == CURLE_OK && c.end == open_end) {
      // The end of a file whose length nobody said.
      m_part.set_length(c.next);
      return m_owner.file_complete();
    }
    // A range received to its end, with no connection cut meanwhile,
    // shows a count the server serves.
    m_step.completed(c.started_us, answered_count());
    return m_owner.connection_ended();
  }
  if (!c.answered) {
    // The answer did not fit, or none came.
    const bool came = c.answer.status != 0;
    if (came && c.verdict == Verdict::complete) {
      if (m_part.length() == 0) m_part.set_length(c.asked_from);
      return m_owner.file_complete();
    }
    if (came && c.verdict == Verdict::changed) return m_owner.another_version(c.answer.validator);
    if (came && c.verdict == Verdict::coded && !c.probe)
      return m_owner.failed(answer_failure(AnswerFailure::coded_only));
    if (c.misplaced) {
      if (last) return m_owner.broken(answer_failure(AnswerFailure::range_elsewhere).reason);
      return m_owner.connection_ended();
    }
    // A plain 403 to one more connection may be a host's limit; to the
    // first request, or as a web page, it is the link's end.
    if (m_owner.can_refresh() && link_gone(c, code) &&
        (c.prover || c.page_instead || c.answer.status != 403))
      return m_owner.link_gone();
    if (c.prover) {
      if (came && refuses_connection(c.answer.status)) {
        m_asked_wait = c.answer.retry_after;
        // Refused while other connections of the run are open to the
        // host: it serves no more than they.  (Some of them may be refused
        // too, and lower it further.)
        if (const int others = open_connections(m_owner.address()) - 1; others > 0)
          m_step.lower(StepDown::step_down_to(others), m_owner.address());
      }
      const Failure failure = c.page_instead ? page_instead_of_file()
                              : came         ? http_status_failure(c.answer.status)
                                             : curl_failure(static_cast<CURLcode>(code));
      if (failure.outlook == Outlook::may_pass) return m_owner.broken(failure.reason);
      return m_owner.failed(failure);
    }
    const std::string why = came ? http_status_failure(c.answer.status).reason
                                 : curl_failure(static_cast<CURLcode>(code)).reason;
    const auto wait = came ? c.answer.retry_after : std::nullopt;
    if (last && m_step.limit() <= 1) {
      m_asked_wait = wait;
      return m_owner.broken(why);
    }
    // The host said how long to leave it alone.
    if (wait) m_step.hold_off(*wait);
    m_step.refused();
    settle();
    return m_owner.connection_ended();
  }
  // Broken in the middle of its body; what it wrote stays.
  if (last)
    return m_owner.broken(
        curl_failure(code == CURLE_OK ? CURLE_PARTIAL_FILE : static_cast<CURLcode>(code)).reason);
  m_step.reset_in_body(c.concurrency, c.crowding, answered_count(), m_owner.address());
  m_owner.connection_ended();
}

void ConnectionPool::probe_ended(const Connection& c, int code) {
  if (c.answered) return;  // the first transfer is stopping; its end continues the download
  // A plain 403 to a second connection is a host's limit, as below.
  if (link_gone(c, code) && (c.page_instead || c.answer.status != 403) &&
      m_owner.refresh_for_probe())
    return;
  m_several_ruled_out = true;
  const long status = c.answer.status;
  // A server that refuses a second connection is remembered as one that
  // serves one at a time.
  if (status == 503 || status == 429 || status == 403) m_step.lower(1, m_owner.address());
}

// Refused connections are weighed once every open connection has its
// answer: the count the server accepted at once is then known, whatever
// order the answers came in.
void ConnectionPool::settle() {
  const bool all_answered = std::all_of(m_connections.begin(), m_connections.end(),
                                        [](const auto& c) { return c->answered; });
  m_step.settle(all_answered, m_owner.address(), [this] { wait_for_host(); });
}

// A connection that has received nothing for a while gives its range to
// another one; a probe paused while the first transfer runs is waiting,
// not silent.
void ConnectionPool::check_silence() {
  const gint64 now = g_get_monotonic_time();
  const gint64 limit_us = m_limits.silence.count() * 1000;
  for (;;) {
    if (!m_owner.receiving()) return;
    const auto silent = std::find_if(
        m_connections.begin(), m_connections.end(),
        [&](const auto& c) { return !c->paused && now - c->last_activity_us > limit_us; });
    if (silent == m_connections.end()) return;
    std::unique_ptr<Connection> taken = std::move(*silent);
    m_connections.erase(silent);
    taken->silenced = true;
    m_step.note_closed();
    handle_end(*taken, CURLE_OPERATION_TIMEDOUT);
  }
}

}  // namespace download
