#include "platform/download/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/download/curl_support.h"
#include "platform/download/destinations.h"
#include "platform/download/host_budget.h"
#include "platform/download/part_file.h"
#include "platform/download/range_request.h"
#include "platform/download/same_file_check.h"
#include "platform/download/work_plan.h"
#include "platform/http/main_loop_transfer.h"
#include "platform/http/system_proxy.h"

namespace download {
namespace {

namespace fs = std::filesystem;

// The disk is asked to start writing the part after this many new bytes,
// so that the fdatasync before the rename finds little left to write.
constexpr std::uint64_t writeback_every = 4 * 1024 * 1024;
// Speed is measured over this window.
constexpr gint64 speed_window_us = 3 * G_USEC_PER_SEC;
// Refusals in a row, at a count of connections that the server has served
// before, that are taken for a moment's crowding (a connection just closed
// that it still counts) before the count is lowered.  A refusal at a count
// the host has not shown that it serves steps down at once, so a download
// draws few refusals (each is a request wasted, and some hosts count them
// against the client).
constexpr int patient_refusals = 2;
// How long a server may still count a connection that we have just closed.
constexpr gint64 crowded_us = 100 * 1000;
// The stretch over which the download's own fresh links are counted.
constexpr gint64 hour_us = gint64{3600} * G_USEC_PER_SEC;

// The largest count of the series 8, 4, 2, 1 that is not above `count`.
int step_down_to(int count) {
  int step = 1;
  while (step * 2 <= count) step *= 2;
  return step;
}

// Moves the finished part to its name.  Unless `replace`, a file that has
// appeared under the name is never overwritten: the answer is then EEXIST.
int rename_into_place(const std::string& part, const std::string& destination, bool replace) {
  if (replace) return std::rename(part.c_str(), destination.c_str()) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a second name fails the same
  // way when the name is taken.
  if (link(part.c_str(), destination.c_str()) == 0) {
    unlink(part.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // Nor hard links (FAT): the name is looked at just before the rename.
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) return EEXIST;
  return std::rename(part.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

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

}  // namespace

struct Download::Impl {
  DownloadSettings settings;
  State state = State::waiting_for_place;
  Source source;
  std::string destination;
  std::optional<DestinationClaim> claim;
  bool replace = false;  // the user chose to replace a file of that name
  PartFile file;
  ByteRanges map;  // the bytes the part holds: only ever bytes already written
  std::string reason;
  bool resumable = false;
  bool started_over = false;
  int attempt = 0;
  std::uint64_t best = 0;  // the most the part has held at a break
  int start_overs = 0;     // in this attempt
  // The content coding of the answer whose decoded bytes the part holds
  // (the first transfer's), empty for the file's own bytes.
  std::string part_coding;
  // How the download went, for the row: see download_note().
  std::string note;
  // Answers that named another range than the one asked for; a host that
  // keeps doing it is asked over one connection only.
  int misplaced_answers = 0;

  // The first transfer.
  bool first_running = false;
  std::uint64_t first_written = 0;
  gint64 first_data_us = 0;   // when it last wrote something, or was placed
  bool first_silent = false;  // it was stopped for its silence
  bool part_known = false;
  bool stop_asked = false;
  bool several_ruled_out = false;  // the server has not shown that it serves ranges

  // The connections, and what the server has shown of its limits.
  std::vector<std::unique_ptr<Connection>> connections;
  bool proven = false;  // a fitting range answer came in this attempt
  int limit = 1;
  int peak_answered = 0;   // the most connections (the first transfer's too) answered at once
  int peak_completed = 0;  // the most answered at once when one of them completed its range
  int refusals = 0;        // waiting to be weighed once every open connection has its answer
  std::optional<std::chrono::seconds> asked_wait;  // the last refusal's Retry-After
  // The first transfer's place in its host's budget while it runs.
  std::optional<HostSlot> first_slot;
  // Wakes the download when a place to its host frees up; made when it
  // first waits for one.
  std::optional<HostWaiter> slot_waiter;
  std::string waiter_key;
  int refusals_in_row = 0;
  bool holding_off = false;
  bool needs_reserve = false;

  std::unique_ptr<BackgroundSync> syncing;  // the whole file, before it takes its name
  std::optional<platform::MainLoopTransfer::Hold> hold;
  std::optional<platform::ProxyLookup> proxy_lookup;
  std::optional<std::string> proxy;

  platform::MainLoopSource tick_source;
  platform::MainLoopSource retry_timer;
  platform::MainLoopSource hold_off_timer;
  platform::MainLoopSource work_source;
  bool work_due = false;
  bool changed_unsaid = false;  // a change made inside libcurl, told from the loop
  bool stop_first_due = false;
  gint64 last_save_us = 0;
  gint64 last_tick_us = 0;
  std::deque<gint64> own_closes;  // when we closed connections of ours, lately
  gint64 last_reset_us = 0;       // when the server last cut a connection of ours
  std::uint64_t told_received = 0;
  std::deque<std::pair<gint64, std::uint64_t>> samples;

  std::function<void()> on_change;
  std::function<void()> on_stop_first;

  // Fresh links.  While one is asked for, connections already under way on
  // the expired address run to their ends (a host serves a transfer it has
  // begun) and no new one opens.
  bool refreshing = false;
  // The address has expired while other connections still bring bytes over
  // it: no new one opens, and the fresh link is asked for once no more than
  // half the connections the host allows still run, so that one fresh link
  // serves many ranges and a download keeps most of its speed meanwhile.
  bool link_stale = false;
  bool link_expired = false;   // failed for want of a fresh link: 继续 asks for one
  bool host_answered = false;  // the address's host has answered, in this run or an earlier one
  int refresh_failures = 0;    // of the refresh under way, in a row
  int refresh_count = 0;       // fresh links that replaced the address
  std::deque<gint64> refresh_starts;  // the download's own, within the last hour
  std::unique_ptr<platform::FetchRequest> resolver_ask;
  std::optional<platform::ProxyLookup> fresh_proxy_lookup;
  std::unique_ptr<SameFileCheck> same_file_check;
  platform::MainLoopSource refresh_timer;
  bool refresh_waiting = false;  // the timer above runs
  std::string refresh_reason;    // why the last ask for a fresh link failed
  // A fresh link that gives another file, for start_over().
  std::optional<std::pair<std::string, Validator>> other_file;

  explicit Impl(DownloadSettings settings)
      : settings(settings), limit(std::max(1, settings.max_connections)) {}

  std::string part() const { return part_path(destination); }
  std::uint64_t total() const { return source.validator.length; }

  std::uint64_t received() const {
    if (state == State::first_transfer) return std::max(first_written, map.bytes());
    return map.bytes();
  }

  void changed() {
    if (on_change) on_change();
  }

  void ask_stop_first() {
    if (!first_running || stop_asked) return;
    stop_asked = true;
    if (on_stop_first) on_stop_first();
  }

  // Runs work() from the loop soon; safe from inside libcurl's callbacks.
  // At the sockets' priority: a source below it would wait for as long as
  // data keeps arriving.
  void schedule() {
    if (work_due) return;
    work_due = true;
    work_source = platform::MainLoopSource(g_idle_add_full(
        platform::transfer_priority,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->work_source.release();
          self->work_due = false;
          self->work();
          return G_SOURCE_REMOVE;
        },
        this, nullptr));
  }

  void start_tick() {
    tick_source = platform::MainLoopSource(g_timeout_add(
        static_cast<guint>(std::max<gint64>(settings.progress_every.count(), 1)),
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->tick();
          return G_SOURCE_CONTINUE;
        },
        this));
    last_save_us = last_tick_us = g_get_monotonic_time();
  }

  void stop_tick() {
    tick_source = platform::MainLoopSource();
    samples.clear();
  }

  // --- The part and what is kept with it ---

  KeptSource kept_source() const {
    return {source.url,        source.referrer, source.share_page,
            source.user_agent, replace,         part_coding};
  }

  void store_everything() {
    if (destination.empty()) return;
    store_validator(part(), source.validator);
    store_source(part(), kept_source());
    save_map();
  }

  void save_map() {
    last_save_us = g_get_monotonic_time();
    if (destination.empty() || (!file.is_open() && !part_known)) return;
    store_ranges(part(), map);
  }

  // --- Events from the adapter ---

  bool place(const std::string& wanted) {
    if (state != State::waiting_for_place || !destination.empty()) return false;
    first_running = true;
    std::optional<DestinationClaim> taken = DestinationClaim::take(wanted);
    const bool chosen = taken.has_value();
    // Another download of this run writes there: this one takes the next
    // free name, as a browser does.
    while (!taken) taken = DestinationClaim::take(free_name(wanted));
    destination = taken->path();
    claim = std::move(taken);
    std::error_code error;
    replace = chosen && fs::exists(fs::symlink_status(destination, error));

    std::string folder = fs::path(destination).parent_path().string();
    if (folder.empty()) folder = ".";
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int failure = errno;
      fail(file_failure(failure));
      return false;
    }

    // A part of the same file, left here by an earlier run, is continued
    // instead of fetched again; a part of anything else goes.
    const auto kept_size = file_size(part());
    const auto kept_validator = load_validator(part());
    const auto kept = load_source(part());
    if (kept_size && *kept_size > 0 && kept_validator && kept && is_identity(kept->coding) &&
        kept_validator->same_file(source.validator)) {
      map = load_ranges(part()).value_or(ByteRanges{{0, *kept_size}});
      map.remove({*kept_size, open_end});
      part_known = true;
      ask_stop_first();
      first_running = false;
      start_continuation();
      return false;
    }
    if (kept_size) fs::remove(part(), error);

    // The first transfer writes what it receives, decoded.
    part_coding = source.content_coding;
    first_slot = HostSlot::occupy(source.url);
    state = State::first_transfer;
    hold.emplace();
    first_data_us = g_get_monotonic_time();
    start_tick();
    changed();
    schedule();
    return true;
  }

  void first_progress(std::uint64_t written) {
    if (state != State::first_transfer) return;
    first_data_us = g_get_monotonic_time();
    // The first transfer's bytes go to the disk as they come, as the model's own do.
    if (file.is_open() && written / writeback_every != first_written / writeback_every)
      file.start_writeback();
    first_written = written;
    if (part_known || !file_size(part())) return;
    // The part exists from now on: what a later run needs is kept with it,
    // and the file's length is reserved, so that a full disk says so now.
    part_known = true;
    store_everything();
    if (const int error = file.open(part(), false)) return fail(file_failure(error));
    if (const int error = file.reserve_keeping_size(total())) return fail(file_failure(error));
  }

  void first_transfer_ended(bool whole, const std::string& why) {
    if (!first_running) return;
    first_running = false;
    first_slot.reset();
    const std::uint64_t size = file_size(part()).value_or(0);
    if (state == State::failed && size > 0) {
      // Failed while the first transfer still wrote (nothing else has
      // written the part): what it wrote stays for 继续.
      map.clear();
      map.add({0, total() ? std::min(size, total()) : size});
      part_known = true;
      save_map();
    }
    if (state != State::first_transfer) return;

    map.clear();
    map.add({0, total() ? std::min(size, total()) : size});
    if (whole && (total() == 0 || size == total())) {
      stop_connections();
      return finish();
    }
    if (const int error = file.is_open() ? 0 : file.open(part(), true))
      return fail(file_failure(error));
    part_known = true;
    if (whole && size > total()) {
      // More than the server announced: nothing in the part can be trusted.
      stop_connections();
      return start_over(source.validator);
    }

    if (stop_asked) closed_one();
    Connection* probe = nullptr;
    for (const auto& c : connections)
      if (c->probe) probe = c.get();
    if (!probe) {
      if (stop_asked) return start_continuation();
      if (first_silent) return broken("连接超时");
      return broken(why.empty() ? "连接中断" : why);
    }
    // The probe goes on as one of the connections that fetch the rest,
    // skipping what the first transfer has written meanwhile.
    state = State::continuing;
    reason.clear();
    needs_reserve = true;
    proven = probe->answered;
    probe->probe = false;
    probe->prover = !probe->answered;
    probe->skip_below = std::max(probe->skip_below, size);
    if (probe->end <= size) {
      drop(probe);
    } else if (probe->paused) {
      probe->paused = false;
      probe->request->resume();
    }
    store_everything();
    changed();
    schedule();
  }

  void resume() {
    const bool may = state == State::failed || state == State::retrying ||
                     (state == State::waiting_for_place && !destination.empty());
    if (!may || other_file) return;
    attempt = 0;
    best = map.bytes();
    if (link_expired && can_refresh()) return begin_refresh(true);
    start_continuation();
  }

  // --- Fresh links ---

  bool can_refresh() const { return settings.refresh_link && !source.share_page.empty(); }

  // Whether a connection's end shows that its address no longer gives the
  // file: 401, 403, 404 or 410, a web page where the file was, or a host
  // that answered before and no longer resolves.
  bool link_gone(const Connection& c, CURLcode code) const {
    if (c.page_instead) return true;
    if (c.answer.status != 0)
      return http_status_failure(c.answer.status).outlook == Outlook::link_expired;
    return code == CURLE_COULDNT_RESOLVE_HOST && host_answered;
  }

  // Whether so few connections still run on an expired address that a
  // fresh one is worth asking for now.
  bool few_left() const { return open_count() <= limit / 2; }

  // The address has expired: a fresh one is asked for unless one already
  // is, once few connections still run on the old one.
  void expired_link() {
    if (!refreshing && (!connections.empty() || first_running) && !few_left()) {
      link_stale = true;
      return changed();
    }
    link_stale = false;
    if (!refreshing) {
      begin_refresh(false);
      if (!refreshing) return;
    }
    if (connections.empty() && !first_running)
      idle_while_refreshing();
    else
      changed();
  }

  // Whether the download may ask for one more fresh link by itself.
  bool under_refresh_cap() {
    const gint64 now = g_get_monotonic_time();
    while (!refresh_starts.empty() && now - refresh_starts.front() >= hour_us)
      refresh_starts.pop_front();
    return static_cast<int>(refresh_starts.size()) < settings.refreshes_per_hour;
  }

  // While the first transfer runs, the address it came from has expired for
  // new requests (the first transfer goes on, as a host serves what it has
  // begun).  The check for ranges is made again on a fresh link; when none
  // can be had, the first transfer simply goes on alone.
  bool refresh_for_probe() {
    if (!can_refresh() || !under_refresh_cap()) return false;
    begin_refresh(false);
    return true;
  }

  // The first transfer needs no fresh link: a refresh asked for on its
  // behalf that fails leaves it to go on alone.
  bool give_up_probe_refresh() {
    if (state != State::first_transfer) return false;
    stop_refresh();
    several_ruled_out = true;
    changed();
    return true;
  }

  void begin_refresh(bool by_user) {
    const gint64 now = g_get_monotonic_time();
    if (!by_user && !under_refresh_cap()) {
      // 继续 asks for a fresh link at once.
      fail(refresh_failure(RefreshFailure::too_often).reason, true);
      link_expired = true;
      return;
    }
    refresh_starts.push_back(now);
    refreshing = true;
    refresh_failures = 0;
    refresh_reason.clear();
    link_expired = false;
    if (connections.empty() && !first_running) idle_while_refreshing();
    ask_resolver();
  }

  // Nothing runs while the fresh link is awaited: the row says so, or
  // tells the wait before the resolver is asked again.
  void idle_while_refreshing() {
    stop_connections();
    save_map();
    stop_tick();
    if (refresh_waiting) {
      state = State::retrying;
      reason = refresh_reason;
      attempt = refresh_failures;
    } else {
      state = State::refreshing;
      reason.clear();
    }
    changed();
  }

  void ask_resolver() {
    refresh_timer = platform::MainLoopSource();
    refresh_waiting = false;
    if (state == State::retrying) {
      state = State::refreshing;
      reason.clear();
      changed();
    }
    resolver_ask = settings.refresh_link(source.share_page, [this](std::string answer) {
      resolver_ask.reset();
      on_resolver_answer(std::move(answer));
    });
  }

  void on_resolver_answer(std::string answer) {
    if (answer.empty()) return refresh_failed(refresh_failure(RefreshFailure::no_answer).reason);
    std::optional<std::string> fresh = direct_address(std::move(answer));
    if (!fresh) return refresh_failed(refresh_failure(RefreshFailure::not_an_address).reason);
    // The fresh address may lie on another host, behind another proxy.
    fresh_proxy_lookup.emplace(*fresh, [this, url = *fresh](const std::string& found) {
      fresh_proxy_lookup.reset();
      check_same_file(url, found);
    });
  }

  void check_same_file(const std::string& url, const std::string& found_proxy) {
    const RangeRequest::Ask ask{
        url, found_proxy, source.cookies, source.user_agent, source.referrer, {}, {0, 1}};
    // While the first transfer runs, the part holds what it has written.
    const ByteRanges held =
        state == State::first_transfer && first_written > 0 ? ByteRanges{{0, first_written}} : map;
    same_file_check = std::make_unique<SameFileCheck>(
        ask, source.validator, source.content_type, held, part(),
        [this, url, found_proxy](const SameFileCheck::Result& result) {
          same_file_check.reset();
          on_checked(url, found_proxy, result);
        });
  }

  void on_checked(const std::string& url, const std::string& found_proxy,
                  const SameFileCheck::Result& result) {
    switch (result.outcome) {
      case SameFileCheck::Outcome::same:
        break;
      case SameFileCheck::Outcome::other_file: {
        if (give_up_probe_refresh()) return;
        // Nothing of it is added to the part: the user may start over.
        fail(refresh_failure(RefreshFailure::other_file));
        other_file.emplace(url, result.validator);
        return;
      }
      case SameFileCheck::Outcome::link_gone:
      case SameFileCheck::Outcome::failed:
        return refresh_failed(result.reason);
    }
    source.url = url;
    proxy = found_proxy;
    ++refresh_count;
    refreshing = false;
    refresh_failures = 0;
    refresh_reason.clear();
    // A later run continues from the fresh address too.
    store_source(part(), kept_source());
    if (!result.ranges) proven = false;
    if (state == State::first_transfer || state == State::continuing) {
      changed();
      return schedule();
    }
    start_continuation();
  }

  // The resolver gave no usable address, or the one it gave does not give
  // the file: asked again after the waits of a broken transfer.
  void refresh_failed(const std::string& why) {
    if (give_up_probe_refresh()) return;
    if (++refresh_failures > settings.retry.attempts) {
      fail(why, true);
      link_expired = true;
      return;
    }
    refresh_reason = why;
    refresh_waiting = true;
    refresh_timer = platform::MainLoopSource(g_timeout_add(
        static_cast<guint>(settings.retry.delay(refresh_failures).count()),
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->refresh_timer.release();
          self->refresh_waiting = false;
          self->ask_resolver();
          return G_SOURCE_REMOVE;
        },
        this));
    if (connections.empty() && !first_running) idle_while_refreshing();
  }

  void stop_refresh() {
    refreshing = false;
    link_stale = false;
    resolver_ask.reset();
    fresh_proxy_lookup.reset();
    same_file_check.reset();
    refresh_timer = platform::MainLoopSource();
    refresh_waiting = false;
    other_file.reset();
    link_expired = false;
  }

  void start_over_other_file() {
    if (state != State::failed || !other_file) return;
    source.url = other_file->first;
    // The fresh file's version is learnt from the first answer.
    source.validator = other_file->second;
    other_file.reset();
    if (const int error = file.is_open() ? file.empty() : 0) return fail(file_failure(error));
    if (!file.is_open()) {
      std::error_code ignored;
      fs::remove(part(), ignored);
    }
    map.clear();
    started_over = true;
    attempt = 0;
    best = 0;
    start_continuation();
  }

  void cancel() {
    if (state == State::saved || state == State::cancelled) return;
    stop_refresh();
    stop_connections();
    retry_timer = platform::MainLoopSource();
    file.close();
    std::error_code ignored;
    if (!destination.empty()) fs::remove(part(), ignored);
    claim.reset();
    hold.reset();
    stop_tick();
    state = State::cancelled;
    ask_stop_first();
    changed();
  }
  void fail(const Failure& failure) { fail(failure.reason, failure.resumable()); }

  // --- States ---

  void start_continuation() {
    retry_timer = platform::MainLoopSource();
    if (source.url.empty()) return fail("不知道文件的地址，无法继续", false);
    if (!file.is_open()) {
      // A part that has gone holds nothing, whatever its map said.
      if (!file_size(part())) map.clear();
      if (const int error = file.open(part(), true)) return fail(file_failure(error));
      part_known = true;
      if (const auto size = file.size()) map.remove({*size, open_end});
    }
    if (!is_identity(part_coding)) {
      // Decoded bytes have no offsets in the file as the server keeps it:
      // no range can continue them.  The file is fetched again, uncoded,
      // from its first byte; its version is learnt from that answer.
      if (const int error = file.empty()) return fail(file_failure(error));
      map.clear();
      part_coding.clear();
      source.content_coding.clear();
      source.validator = {};
      started_over = true;
      note = download_note(DownloadNote::coded_fetched_again);
    }
    state = State::continuing;
    reason.clear();
    proven = false;
    refusals = 0;
    refusals_in_row = 0;
    holding_off = false;
    hold_off_timer = platform::MainLoopSource();
    needs_reserve = true;
    proxy.reset();
    proxy_lookup.reset();
    hold.emplace();
    store_everything();
    start_tick();
    changed();
    schedule();
  }

  void broken(const std::string& why) {
    // The address has expired and a fresh one is on its way: the next
    // attempt goes to that one.
    if (refreshing) return idle_while_refreshing();
    // The last connection on an expired address broke: the next attempt
    // needs a fresh link anyway.
    if (link_stale) return expired_link();
    stop_connections();
    save_map();
    hold.reset();
    stop_tick();
    // An attempt that brought bytes starts the count again: a server that
    // drops the connection now and then still gets the file to its end.
    if (map.bytes() > best) {
      best = map.bytes();
      attempt = 0;
    }
    if (attempt >= settings.retry.attempts) return fail(why, true);
    ++attempt;
    start_overs = 0;
    state = State::retrying;
    reason = why;
    // A host that said how long to leave it alone is left alone that long.
    const std::chrono::milliseconds wait = std::max<std::chrono::milliseconds>(
        settings.retry.delay(attempt), asked_wait.value_or(std::chrono::seconds(0)));
    asked_wait.reset();
    retry_timer = platform::MainLoopSource(g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->retry_timer.release();
          self->start_continuation();
          return G_SOURCE_REMOVE;
        },
        this));
    changed();
  }

  void fail(const std::string& why, bool may_resume) {
    stop_refresh();
    stop_connections();
    retry_timer = platform::MainLoopSource();
    save_map();
    hold.reset();
    stop_tick();
    state = State::failed;
    reason = why;
    resumable = may_resume;
    ask_stop_first();
    changed();
  }

  // The server sends another file than the part holds: the part starts
  // again from zero, for the version `fresh` describes.
  void start_over(const Validator& fresh) {
    stop_connections();
    if (++start_overs > 2) return broken("服务器上的文件已改变");
    source.validator = fresh;
    if (const int error = file.empty()) return fail(file_failure(error));
    map.clear();
    started_over = true;
    start_continuation();
  }

  void finish() {
    if (syncing) return;  // already on its way to the disk
    stop_refresh();
    stop_connections();
    if (!file.is_open()) {
      if (const int error = file.open(part(), false))
        return fail(error == ENOENT ? Failure{"找不到已下载的部分", Outlook::will_not_pass}
                                    : file_failure(error));
    }
    const std::uint64_t size = file.size().value_or(0);
    if (total() == 0) source.validator.length = size;
    if (size != total() || !map.contains({0, total()}))
      return fail("下载的文件不完整（" + std::to_string(map.bytes()) + " / " +
                      std::to_string(total()) + " 字节）",
                  true);
    // The file goes to the disk before it takes its name, in a worker
    // thread: the disk may take a while, and the windows go on meanwhile.
    syncing = file.sync([this](int error) {
      syncing.reset();
      if (error) return fail(file_failure(error));
      put_in_place();
    });
  }

  void put_in_place() {
    if (const int error = rename_into_place(part(), destination, replace)) {
      if (error == EEXIST) return fail("保存位置已有同名文件", true);
      return fail(file_failure(error));
    }
    forget_attributes(destination);
    file.close();
    claim.reset();
    hold.reset();
    stop_tick();
    state = State::saved;
    reason.clear();
    changed();
  }

  // --- Connections ---

  void work() {
    if (stop_first_due) {
      stop_first_due = false;
      ask_stop_first();
    }
    if (state == State::first_transfer) maybe_probe();
    if (state == State::continuing) keep_going();
    if (changed_unsaid) {
      changed_unsaid = false;
      changed();
    }
  }

  void ensure_proxy() {
    if (proxy || proxy_lookup) return;
    // The desktop's settings may take a while (an automatic configuration
    // fetches and runs a script); the loop runs meanwhile.
    proxy_lookup.emplace(source.url, [this](const std::string& found) {
      proxy = found;
      proxy_lookup.reset();
      schedule();
    });
  }

  // While the first transfer runs, one request for the second half of a
  // long file shows whether the server serves ranges of the same file.
  void maybe_probe() {
    if (!first_running || several_ruled_out || stop_asked || !connections.empty()) return;
    if (total() < settings.several_from || host_key(source.url).empty()) return;
    if (connection_limit(source.url, limit) <= 1) return;
    const std::uint64_t from = total() / 2;
    if (first_written + 2 * settings.smallest_piece > from) return;
    if (!proxy) return ensure_proxy();
    std::optional<HostSlot> slot = take_slot();
    if (!slot) return;
    start_connection({from, total()}, false, true, std::move(*slot));
  }

  // A place for one more connection in the host's budget, shared with every
  // download of the run; without one, the download is woken when one frees
  // up.
  std::optional<HostSlot> take_slot() {
    std::optional<HostSlot> slot = HostSlot::take(source.url, settings.max_connections);
    if (!slot) wait_for_host();
    return slot;
  }

  // Wakes the download at the next change at its host: a place that frees
  // up, an answer to another download's connection.
  void wait_for_host() {
    const std::string key = host_key(source.url);
    if (slot_waiter && waiter_key == key) return;
    slot_waiter.reset();
    slot_waiter.emplace(source.url, [this] { schedule(); });
    waiter_key = key;
  }

  void keep_going() {
    if (needs_reserve && total() != 0) {
      if (const int error = file.reserve(total())) return fail(file_failure(error));
    }
    needs_reserve = false;
    if (connections.empty() && total() != 0 && map.contains({0, total()})) return finish();
    // No connection opens on an address that has expired.
    if (refreshing || link_stale) return;
    if (!proxy) return ensure_proxy();
    if (connections.empty() && !proven) {
      // One request first, for the first missing bytes: its answer shows
      // whether the server still has the same file and serves ranges.
      const ByteRange first_gap = total() != 0 ? map.missing(total()).ranges().front()
                                               : ByteRange{map.run_end(0), open_end};
      std::optional<HostSlot> slot = take_slot();
      if (!slot) return;
      start_connection(first_gap, true, false, std::move(*slot));
      return;
    }
    if (proven) fill();
  }

  // Opens connections up to the count the server allows, each with the
  // largest stretch of work left.
  void fill() {
    if (holding_off || total() == 0) return;
    // Refused connections are not replaced before the count they show is
    // weighed.
    settle();
    if (refusals > 0 || holding_off) return;
    // The host's limit comes back up by itself, and the download is woken
    // when it does.
    const int host_allows = connection_limit(source.url, settings.max_connections);
    limit = std::max(limit, host_allows);
    if (host_allows < settings.max_connections) wait_for_host();
    const int allowed = total() < settings.several_from || misplaced_answers >= 2
                            ? 1
                            : std::min(limit, connection_limit(source.url, limit));
    int want = allowed - static_cast<int>(connections.size());
    // Until the host has shown its limit, connections are added one at a
    // time, each once the one before has its answer: a host that allows
    // fewer then refuses one request, not all those beyond its limit.
    const bool limit_shown =
        connection_limit(source.url, settings.max_connections + 1) <= settings.max_connections;
    while (want > 0) {
      if (!limit_shown && std::any_of(connections.begin(), connections.end(),
                                      [](const auto& c) { return !c->answered; }))
        break;
      ByteRanges unassigned = map.missing(total());
      std::vector<ByteRange> running;
      for (const auto& c : connections) {
        unassigned.remove(c->rest());
        running.push_back(c->rest());
      }
      const auto piece = next_piece(unassigned, running, settings.smallest_piece, want > 1);
      if (!piece) break;
      std::optional<HostSlot> slot = take_slot();
      if (!slot) break;
      if (piece->split_of) connections[*piece->split_of]->end = piece->range.begin;
      start_connection(piece->range, false, false, std::move(*slot));
      --want;
    }
  }

  int open_count() const { return static_cast<int>(connections.size()) + (first_running ? 1 : 0); }

  int answered_count() const {
    int count = first_running ? 1 : 0;
    for (const auto& c : connections)
      if (c->answered) ++count;
    return count;
  }

  void start_connection(ByteRange range, bool prover, bool probe, HostSlot slot) {
    auto connection = std::make_unique<Connection>();
    Connection* c = connection.get();
    c->slot = std::move(slot);
    c->asked_from = c->next = c->flushed_from = range.begin;
    c->end = range.end;
    c->prover = prover;
    c->probe = probe;
    c->concurrency = open_count() + 1;
    c->started_us = c->last_activity_us = g_get_monotonic_time();
    c->crowding = recent_closes();
    // A host that has answered another range than asked is asked for
    // everything from the first byte wanted on: whatever stretch it then
    // names, the bytes wanted lie in it, and the connection stops at the
    // end of its own range.
    const ByteRange asked = misplaced_answers > 0 ? ByteRange{range.begin, open_end} : range;
    const RangeRequest::Ask ask{
        source.url,      proxy.value_or(""),          source.cookies, source.user_agent,
        source.referrer, source.validator.if_range(), asked};
    RangeRequest::Handlers handlers;
    handlers.answered = [this, c](const Answer& answer) { return on_answer(*c, answer); };
    handlers.body = [this, c](const char* data, std::size_t size) {
      return on_body(*c, data, size);
    };
    handlers.ended = [this, c](int code) { on_ended(c, static_cast<CURLcode>(code)); };
    connections.push_back(std::move(connection));
    c->request = std::make_unique<RangeRequest>(ask, std::move(handlers));
  }

  void stop_connections() {
    connections.clear();
    // A whole file on its way to the disk is not put in place after all.
    syncing.reset();
    holding_off = false;
    hold_off_timer = platform::MainLoopSource();
  }

  std::unique_ptr<Connection> take(Connection* c) {
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [c](const auto& held) { return held.get() == c; });
    if (found == connections.end()) return nullptr;
    std::unique_ptr<Connection> taken = std::move(*found);
    connections.erase(found);
    return taken;
  }

  void drop(Connection* c) {
    take(c);
    closed_one();
  }

  // We have closed a connection (or the first transfer's): its server may
  // count it for a moment still.
  void closed_one() { own_closes.push_back(g_get_monotonic_time()); }

  int recent_closes() {
    const gint64 since = g_get_monotonic_time() - crowded_us;
    while (!own_closes.empty() && own_closes.front() < since) own_closes.pop_front();
    return static_cast<int>(own_closes.size());
  }

  // From inside libcurl: a 206 that does not start where it was asked.
  // Its bytes go where its Content-Range says, when that is a stretch of
  // the same file; only those from the offset asked on are written, the
  // others being held or asked of another connection already.  Returns
  // false when nothing of it can be written, and the answer is refused.
  bool place_elsewhere(Connection& c, const Answer& answer) {
    if (answer.status != 206) return true;
    const std::optional<ByteRange> placed =
        placed_elsewhere(c.asked_from, source.validator, answer);
    if (!placed) {
      // Of another version: the part starts again, as for a whole answer
      // of it.  Of the same version but nowhere in the file: refused.
      if (answer.range && answer.range->first && *answer.range->first != c.asked_from &&
          source.validator.same_file(answer.validator)) {
        c.misplaced = true;
        c.verdict = Verdict::refused;
      }
      return !c.misplaced;
    }
    ++misplaced_answers;
    note = download_note(DownloadNote::range_elsewhere);
    changed_unsaid = true;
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

  // From inside libcurl: decides on an answer before its body.
  bool on_answer(Connection& c, const Answer& answer) {
    c.answer = answer;
    host_answered = true;
    c.last_activity_us = g_get_monotonic_time();
    c.verdict = judge(c.asked_from, source.validator, answer);
    // A web page where the file was (a host's login or "link expired"
    // page) is not the file, whatever its status.
    if (is_page_instead(answer.status, answer.content_type, source.content_type)) {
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
    const bool names_version =
        !answer.validator.etag.empty() || !answer.validator.last_modified.empty();
    if (c.verdict == Verdict::whole_file && !c.prover && names_version &&
        !source.validator.same_file(answer.validator))
      c.verdict = Verdict::changed;
    if (c.verdict == Verdict::fits) {
      if (total() == 0 && answer.validator.length != 0) {
        // The first length the download learns.
        source.validator.length = answer.validator.length;
        c.end = std::min(c.end, total());
        needs_reserve = true;
        changed_unsaid = true;
      }
      c.answered = true;
      c.slot.mark_answered();
      peak_answered = std::max(peak_answered, answered_count());
      if (c.probe) stop_first_due = true;
      if (c.prover) proven = true;
      schedule();
      return true;
    }
    if (c.verdict == Verdict::whole_file && c.prover && state == State::continuing) {
      // The server sends the whole file in answer to a range: the part
      // starts again from zero with it, over this one connection.
      if (const int error = file.empty()) {
        c.write_error = error;
        return false;
      }
      map.clear();
      source.validator = answer.validator;
      started_over = true;
      needs_reserve = true;
      c.asked_from = c.next = c.skip_below = 0;
      c.end = total() != 0 ? total() : open_end;
      c.answered = true;
      changed_unsaid = true;
      schedule();
      return true;
    }
    return false;
  }

  // From inside libcurl: writes a piece of the body at its offset.
  std::size_t on_body(Connection& c, const char* data, std::size_t size) {
    // The first transfer's bytes are someone else's until it has ended.
    if (c.probe && first_running) {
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
              file.write_at(data + (write_from - from), write_to - write_from, write_from)) {
        c.write_error = error;
        return 0;
      }
      map.add({write_from, write_to});
      c.written += write_to - write_from;
      if (write_to - c.flushed_from >= writeback_every) {
        // What this connection wrote lately goes to the disk, now and in
        // the background.
        file.start_writeback(c.flushed_from, write_to - c.flushed_from);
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

  void on_ended(Connection* c, CURLcode code) {
    const std::unique_ptr<Connection> ended = take(c);
    if (ended) handle_end(*ended, code);
  }

  void handle_end(const Connection& c, CURLcode code) {
    if (state != State::first_transfer && state != State::continuing) return;
    if (c.write_error) return fail(file_failure(c.write_error));
    if (c.probe && first_running) return probe_ended(c, code);
    const bool last = connections.empty() && !first_running;
    if (c.silenced) {
      if (last) return broken("连接超时");
      return after_connection();
    }
    if (c.reached_end && code != CURLE_OK) closed_one();  // cut short at a split
    if (c.reached_end || (code == CURLE_OK && c.answered && c.written > 0)) {
      if (code == CURLE_OK && c.end == open_end) {
        // The end of a file whose length nobody said.
        source.validator.length = c.next;
        return finish();
      }
      // A range received to its end, with no connection cut meanwhile,
      // shows a count the server serves.
      if (last_reset_us < c.started_us)
        peak_completed = std::max(peak_completed, answered_count() + 1);
      refusals_in_row = 0;
      return after_connection();
    }
    if (!c.answered) {
      // The answer did not fit, or none came.
      const bool came = c.answer.status != 0;
      if (came && c.verdict == Verdict::complete) {
        if (total() == 0) source.validator.length = c.asked_from;
        return finish();
      }
      if (came && c.verdict == Verdict::changed) return start_over(c.answer.validator);
      if (came && c.verdict == Verdict::coded && !c.probe)
        return fail(answer_failure(AnswerFailure::coded_only));
      if (c.misplaced) {
        if (last) return broken(answer_failure(AnswerFailure::range_elsewhere).reason);
        return after_connection();
      }
      // A plain 403 to one more connection may be a host's limit; to the
      // first request, or as a web page, it is the link's end.
      if (can_refresh() && link_gone(c, code) &&
          (c.prover || c.page_instead || c.answer.status != 403))
        return expired_link();
      if (c.prover) {
        if (came && refuses_connection(c.answer.status)) {
          asked_wait = c.answer.retry_after;
          // Refused while other connections of the run are open to the
          // host: it serves no more than they.  (Some of them may be
          // refused too, and lower it further.)
          if (const int others = open_connections(source.url) - 1; others > 0)
            lower(step_down_to(others));
        }
        const Failure failure = c.page_instead ? page_instead_of_file()
                                : came         ? http_status_failure(c.answer.status)
                                               : curl_failure(code);
        if (failure.outlook == Outlook::may_pass) return broken(failure.reason);
        return fail(failure);
      }
      const std::string why =
          came ? http_status_failure(c.answer.status).reason : curl_failure(code).reason;
      const auto wait = came ? c.answer.retry_after : std::nullopt;
      if (last && limit <= 1) {
        asked_wait = wait;
        return broken(why);
      }
      // The host said how long to leave it alone.
      if (wait) hold_off(*wait);
      ++refusals;
      settle();
      return after_connection();
    }
    // Broken in the middle of its body; what it wrote stays.
    if (last) return broken(curl_failure(code == CURLE_OK ? CURLE_PARTIAL_FILE : code).reason);
    reset_in_body(c);
    after_connection();
  }

  void probe_ended(const Connection& c, CURLcode code) {
    if (c.answered) return;  // the first transfer is stopping; its end continues the download
    // A plain 403 to a second connection is a host's limit, as below.
    if (link_gone(c, code) && (c.page_instead || c.answer.status != 403) && refresh_for_probe())
      return;
    several_ruled_out = true;
    const long status = c.answer.status;
    // A server that refuses a second connection is remembered as one that
    // serves one at a time.
    if (status == 503 || status == 429 || status == 403) lower(1);
  }

  // Refused connections are weighed once every open connection has its
  // answer: the count the server accepted at once is then known, whatever
  // order the answers came in.
  void settle() {
    if (refusals == 0) return;
    for (const auto& c : connections)
      if (!c->answered) return;
    // Every connection of the run to the host has its answer too: what the
    // host has served at once is known, over every download of the run.
    if (answered_connections(source.url) < open_connections(source.url)) {
      wait_for_host();
      return;
    }
    refusals = 0;
    const int accepted = step_down_to(std::max({1, peak_answered, served_at_once(source.url)}));
    if (accepted < limit) {
      lower(accepted);
      refusals_in_row = 0;
      return;
    }
    // Refused at a count that the server has served before: a connection
    // just closed may not have left its books yet.  Asked again after a
    // moment, and the count is lowered only when that keeps happening.
    if (++refusals_in_row >= patient_refusals) {
      lower(std::max(1, limit / 2));
      refusals_in_row = 0;
      return;
    }
    hold_off(std::chrono::milliseconds(100 << (refusals_in_row - 1)));
  }

  // A connection closed by the server in the middle of its range while
  // others go on: the server may close what it finds too many.
  void reset_in_body(const Connection& c) {
    last_reset_us = g_get_monotonic_time();
    // Cut at a count that the server has served to the end of a range
    // before: asked again after a moment, and the count is lowered only
    // when that keeps happening.
    if (c.concurrency <= peak_completed && refusals_in_row < patient_refusals) {
      // The others cut in the same moment wait with it.
      if (!holding_off) hold_off(std::chrono::milliseconds(100 << refusals_in_row++));
      return;
    }
    refusals_in_row = 0;
    // The server does not serve as many as it may have counted when this
    // one was opened (ours, and ours just closed that it may not have seen
    // go), but does serve those still running.
    const int shown = step_down_to(std::max({1, answered_count(), c.concurrency + c.crowding - 1}));
    if (shown < limit) lower(shown);
  }

  void lower(int count) {
    limit = std::min(limit, count);
    peak_answered = std::min(peak_answered, limit);
    peak_completed = std::min(peak_completed, limit);
    lower_connection_limit(source.url, limit);
  }

  void hold_off(std::chrono::milliseconds wait) {
    holding_off = true;
    hold_off_timer = platform::MainLoopSource(g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->hold_off_timer.release();
          self->holding_off = false;
          self->schedule();
          return G_SOURCE_REMOVE;
        },
        this));
  }

  void after_connection() {
    if (state != State::continuing) return;
    if (connections.empty() && total() != 0 && map.contains({0, total()})) return finish();
    if (link_stale && few_left()) return expired_link();
    if (refreshing && connections.empty() && !first_running) return idle_while_refreshing();
    schedule();
  }

  // --- The clock ---

  void tick() {
    const gint64 now = g_get_monotonic_time();
    // A tick that comes late shows that the whole program was held up (a
    // busy machine, a suspend): the sockets have not been read meanwhile,
    // so their silence says nothing about the server yet.
    const bool on_time = now - last_tick_us < 2 * settings.progress_every.count() * 1000;
    last_tick_us = now;
    if (on_time) {
      give_up_silent(now);
      give_up_silent_first(now);
    }
    if (state != State::first_transfer && state != State::continuing) return;
    if (now - last_save_us >= settings.save_every.count() * 1000) {
      if (state == State::first_transfer && part_known) {
        // The first transfer writes in order: the part holds what its size says.
        map.clear();
        map.add({0, file_size(part()).value_or(0)});
      }
      if (file.is_open()) file.start_writeback();
      save_map();
    }
    const std::uint64_t now_received = received();
    if (!samples.empty() && now_received < samples.back().second) samples.clear();
    samples.emplace_back(now, now_received);
    while (samples.size() > 2 && now - samples[1].first >= speed_window_us) samples.pop_front();
    if (now_received != told_received) {
      told_received = now_received;
      changed();
    }
  }

  // A connection that has received nothing for a while gives its range to
  // another one; a probe that has no answer shows nothing.
  void give_up_silent(gint64 now) {
    const gint64 limit_us = settings.silence.count() * 1000;
    for (;;) {
      if (state != State::continuing && state != State::first_transfer) return;
      const auto silent = std::find_if(connections.begin(), connections.end(), [&](const auto& c) {
        return !c->paused && now - c->last_activity_us > limit_us;
      });
      if (silent == connections.end()) return;
      std::unique_ptr<Connection> taken = std::move(*silent);
      connections.erase(silent);
      taken->silenced = true;
      closed_one();
      handle_end(*taken, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // The web view's transfer waits for a silent server for ever: silent for
  // as long as one of this object's connections may be, it is stopped, and
  // counts as broken unless a probe goes on with the rest.
  void give_up_silent_first(gint64 now) {
    if (state != State::first_transfer || !first_running || stop_asked || first_silent) return;
    if (now - first_data_us <= settings.silence.count() * 1000) return;
    first_silent = true;
    if (on_stop_first) on_stop_first();
  }

  double speed() const {
    if (samples.size() < 2) return 0;
    const auto& [first_us, first_bytes] = samples.front();
    const auto& [last_us, last_bytes] = samples.back();
    if (last_us <= first_us || last_bytes < first_bytes) return 0;
    return static_cast<double>(last_bytes - first_bytes) * G_USEC_PER_SEC /
           static_cast<double>(last_us - first_us);
  }
};

Download::Download(DownloadSettings settings) : m_impl(std::make_unique<Impl>(settings)) {}

std::unique_ptr<Download> Download::from_part(const std::string& destination,
                                              DownloadSettings settings) {
  const std::string part = part_path(destination);
  const auto size = file_size(part);
  const auto kept = load_source(part);
  const auto validator = load_validator(part);
  if (!size || !kept || !validator) return nullptr;
  auto claim = DestinationClaim::take(destination);
  if (!claim) return nullptr;
  auto download = std::make_unique<Download>(settings);
  Impl& impl = *download->m_impl;
  impl.destination = destination;
  impl.claim = std::move(claim);
  impl.replace = kept->replace;
  impl.part_known = true;
  impl.source.url = kept->url;
  impl.source.validator = *validator;
  impl.source.user_agent = kept->user_agent;
  impl.source.referrer = kept->referrer;
  impl.source.share_page = kept->share_page;
  impl.part_coding = kept->coding;
  // The part's bytes came from the address's host.
  impl.host_answered = true;
  // A part written in order, by a version before the map, holds what its
  // size says.
  impl.map = load_ranges(part).value_or(ByteRanges{{0, *size}});
  impl.map.remove({*size, open_end});
  if (validator->length != 0) impl.map.remove({validator->length, open_end});
  return download;
}

Download::~Download() {
  Impl& impl = *m_impl;
  // Nothing wakes this download from here on; its places go to others.
  impl.slot_waiter.reset();
  impl.stop_connections();
  impl.first_slot.reset();
  if (impl.state == State::first_transfer && impl.part_known) {
    impl.map.clear();
    impl.map.add({0, file_size(impl.part()).value_or(0)});
  }
  if (impl.state != State::saved && impl.state != State::cancelled) impl.save_map();
}

void Download::set_on_change(std::function<void()> on_change) {
  m_impl->on_change = std::move(on_change);
}

void Download::set_on_stop_first_transfer(std::function<void()> stop) {
  m_impl->on_stop_first = std::move(stop);
}

void Download::first_answer(Source source) {
  // Once the model fetches bytes of its own, the file they belong to stays.
  if (m_impl->state != State::waiting_for_place && m_impl->state != State::first_transfer) return;
  m_impl->source = std::move(source);
  // A coded answer's length counts its coded bytes: the file's own length
  // is not known from it.
  if (!is_identity(m_impl->source.content_coding)) m_impl->source.validator.length = 0;
  // The first transfer's answer came from the address's host.
  m_impl->host_answered = true;
  m_impl->schedule();
}

bool Download::place(const std::string& destination) { return m_impl->place(destination); }

void Download::first_progress(std::uint64_t written) { m_impl->first_progress(written); }

void Download::first_transfer_ended(bool whole, const std::string& reason) {
  m_impl->first_transfer_ended(whole, reason);
}

void Download::resume() { m_impl->resume(); }

void Download::start_over() { m_impl->start_over_other_file(); }

bool Download::offers_start_over() const {
  return m_impl->state == State::failed && m_impl->other_file.has_value();
}

bool Download::refreshing_link() const { return m_impl->refreshing; }

int Download::refreshes() const { return m_impl->refresh_count; }

void Download::cancel() { m_impl->cancel(); }

Download::State Download::state() const { return m_impl->state; }

const std::string& Download::reason() const { return m_impl->reason; }

const std::string& Download::note() const { return m_impl->note; }

bool Download::resumable() const { return m_impl->resumable; }

std::uint64_t Download::received() const { return m_impl->received(); }

std::uint64_t Download::total() const { return m_impl->total(); }

double Download::speed() const { return m_impl->speed(); }

int Download::connections() const { return static_cast<int>(m_impl->connections.size()); }

Download::Ranges Download::ranges() const {
  const Impl& impl = *m_impl;
  Ranges ranges;
  if (impl.state == State::first_transfer)
    ranges.received.add({0, impl.received()});
  else
    ranges.received = impl.map;
  if (impl.total() == 0) return ranges;
  for (const auto& c : impl.connections) {
    const ByteRange rest = c->rest();
    ranges.in_flight.add({rest.begin, std::min(rest.end, impl.total())});
  }
  ranges.in_flight.remove(ranges.received);
  ranges.missing = ranges.received.missing(impl.total());
  ranges.missing.remove(ranges.in_flight);
  return ranges;
}

bool Download::started_over() const { return m_impl->started_over; }

int Download::attempt() const { return m_impl->attempt; }

const RetryPolicy& Download::retry_policy() const { return m_impl->settings.retry; }

const std::string& Download::destination() const { return m_impl->destination; }

std::string Download::part() const { return part_path(m_impl->destination); }

const Source& Download::source() const { return m_impl->source; }

}  // namespace download
