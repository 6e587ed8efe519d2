// The states of one download and the transitions between them: from the
// first answer, through the first transfer, the continuation over the
// download's own connections, breaks and their retries and fresh links, to
// the file saved under its name, a failure or a cancel.  The units it is
// made of keep the facts: the part which bytes it holds and of which
// version, the pool who fetches what, the link the address.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/download/curl_support.h"
#include "platform/download/download_states.h"

namespace download {
namespace {

namespace fs = std::filesystem;

// The disk is asked to start writing the part after this many new bytes,
// so that the fdatasync before the rename finds little left to write.
constexpr std::uint64_t writeback_every = 4 * 1024 * 1024;

}  // namespace

std::uint64_t Download::Impl::received() const {
  if (state == State::first_transfer) return std::max(first.written(), part.bytes());
  return part.bytes();
}

void Download::Impl::changed() {
  if (on_change) on_change();
}

void Download::Impl::schedule() {
  if (work_scheduled) return;
  work_scheduled = true;
  work_source = platform::MainLoopSource(g_idle_add_full(
      platform::transfer_priority,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->work_source.release();
        self->work_scheduled = false;
        self->work();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

void Download::Impl::start_tick() {
  tick_source = platform::MainLoopSource(g_timeout_add(
      static_cast<guint>(std::max<gint64>(settings.progress_every.count(), 1)),
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->tick();
        return G_SOURCE_CONTINUE;
      },
      this));
  last_save_us = last_tick_us = g_get_monotonic_time();
}

void Download::Impl::stop_tick() {
  tick_source = platform::MainLoopSource();
  meter.clear();
}

KeptSource Download::Impl::kept_source() const {
  return {link.address(),    source.referrer, link.share_page(),
          source.user_agent, replace,         part.coding()};
}

void Download::Impl::save_map() {
  last_save_us = g_get_monotonic_time();
  part.save_map();
}

bool Download::Impl::place(const std::string& wanted) {
  if (state != State::waiting_for_place || !destination.empty()) return false;
  first.start();
  std::optional<DestinationClaim> taken = DestinationClaim::take(wanted);
  const bool chosen = taken.has_value();
  // Another download of this run writes there: this one takes the next
  // free name, as a browser does.
  while (!taken) taken = DestinationClaim::take(free_name(wanted));
  destination = taken->path();
  claim = std::move(taken);
  part.place(destination);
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
  if (part.take_up_kept(part.version())) {
    ask_stop_first();
    first.let_go();
    start_continuation();
    return false;
  }
  part.remove();

  // The first transfer writes what it receives, decoded, and counts as one
  // of the run's connections to its host.
  part.set_coding(source.content_coding);
  first.count_against(link.address());
  state = State::first_transfer;
  hold.emplace();
  start_tick();
  changed();
  schedule();
  return true;
}

void Download::Impl::first_progress(std::uint64_t written) {
  if (state != State::first_transfer) return;
  // The first transfer's bytes go to the disk as they come, as the model's own do.
  if (part.is_open() && written / writeback_every != first.written() / writeback_every)
    part.start_writeback();
  first.heard(written);
  if (part.made() || !file_size(part.path())) return;
  // The part exists from now on: what a later run needs is kept with it,
  // and the file's length is reserved, so that a full disk says so now.
  part.made_by_other();
  store_everything();
  if (const int error = part.open(false)) return fail(file_failure(error));
  if (const int error = part.reserve_keeping_size()) return fail(file_failure(error));
}

void Download::Impl::first_transfer_ended(bool whole, const std::string& why) {
  const bool stopped = first.stopping();
  if (!first.runs()) return;
  first.let_go();
  if (state != State::first_transfer && state != State::failed) return;
  // The first transfer wrote in order; in a failed download (nothing else
  // has written the part) what it wrote stays for 继续.
  const std::uint64_t size = part.held_in_order();
  if (state == State::failed) {
    if (size > 0) {
      part.made_by_other();
      save_map();
    }
    return;
  }
  if (whole && (total() == 0 || size == total())) {
    stop_connections();
    return finish();
  }
  if (const int error = part.open(true)) return fail(file_failure(error));
  if (whole && size > total()) {
    // More than the server announced: nothing in the part can be trusted.
    stop_connections();
    return start_over(part.version());
  }

  // A probe goes on as one of the connections that fetch the rest,
  // skipping what the first transfer has written meanwhile.
  if (!pool.carry_on_probe(size, stopped)) {
    if (stopped) return start_continuation();
    return broken(why.empty() ? "连接中断" : why);
  }
  state = State::continuing;
  reason.clear();
  needs_reserve = true;
  store_everything();
  changed();
  schedule();
}

void Download::Impl::resume() {
  const bool may = state == State::failed || state == State::retrying ||
                   (state == State::waiting_for_place && !destination.empty());
  if (!may || link.stage() == LinkRefresh::Stage::other_file) return;
  attempt = 0;
  best = part.bytes();
  if (link.stage() == LinkRefresh::Stage::given_up && link.can_refresh())
    return begin_refresh(true);
  start_continuation();
}

void Download::Impl::expired_link() {
  if (!link.refreshing() && (!pool.empty() || first_running()) && !few_left()) {
    link.mark_stale();
    return changed();
  }
  if (!link.refreshing()) {
    begin_refresh(false);
    if (!link.refreshing()) return;
  }
  if (pool.empty() && !first_running())
    idle_while_refreshing();
  else
    changed();
}

bool Download::Impl::refresh_for_probe() {
  if (!link.can_refresh() || !link.under_cap()) return false;
  begin_refresh(false);
  return true;
}

bool Download::Impl::give_up_probe_refresh() {
  if (state != State::first_transfer) return false;
  link.stop();
  pool.rule_out_several();
  changed();
  return true;
}

void Download::Impl::begin_refresh(bool by_user) {
  if (!by_user && !link.under_cap()) {
    // 继续 asks for a fresh link at once.
    fail(refresh_failure(RefreshFailure::too_often).reason, true);
    link.give_up();
    return;
  }
  link.begin();
  if (pool.empty() && !first_running()) idle_while_refreshing();
}

void Download::Impl::idle_while_refreshing() {
  stop_connections();
  save_map();
  stop_tick();
  if (link.stage() == LinkRefresh::Stage::waiting) {
    state = State::retrying;
    reason = link.last_failure();
    attempt = link.failures();
  } else {
    state = State::refreshing;
    reason.clear();
  }
  changed();
}

RangeRequest::Ask Download::Impl::how_to_ask() const {
  return {{}, {}, source.cookies, source.user_agent, source.referrer, {}, {0, 1}};
}

ByteRanges Download::Impl::held() const {
  // While the first transfer runs, the part holds what it has written.
  return state == State::first_transfer && first.written() > 0 ? ByteRanges{{0, first.written()}}
                                                               : part.held();
}

void Download::Impl::link_refreshed(bool ranges) {
  // A later run continues from the fresh address too.
  part.keep_source(kept_source());
  if (!ranges) pool.forget_proof();
  if (state == State::first_transfer || state == State::continuing) {
    changed();
    return schedule();
  }
  start_continuation();
}

void Download::Impl::link_gives_other_file(const std::string& url, const Validator& version) {
  if (give_up_probe_refresh()) return;
  // Nothing of it is added to the part: the user may start over.
  fail(refresh_failure(RefreshFailure::other_file));
  link.hold_other_file(url, version);
}

void Download::Impl::refresh_failed(const std::string& why) {
  if (give_up_probe_refresh()) return;
  if (!link.ask_again_later(why)) {
    fail(why, true);
    link.give_up();
    return;
  }
  if (pool.empty() && !first_running()) idle_while_refreshing();
}

void Download::Impl::refresh_asks_again() {
  if (state != State::retrying) return;
  state = State::refreshing;
  reason.clear();
  changed();
}

void Download::Impl::start_over_other_file() {
  if (state != State::failed) return;
  const std::optional<Validator> other = link.take_other_file();
  if (!other) return;
  // The fresh file's version is learnt from the first answer.
  part.set_version(*other);
  if (const int error = part.start_again()) return fail(file_failure(error));
  started_over = true;
  attempt = 0;
  best = 0;
  start_continuation();
}

void Download::Impl::cancel() {
  if (state == State::saved || state == State::cancelled) return;
  link.stop();
  stop_connections();
  retry_timer = platform::MainLoopSource();
  part.remove();
  end_in(State::cancelled);
  // WebKit's transfer keeps nothing either.  Its cancel takes effect
  // later; its files beside the destination go now, so that the download
  // has left nothing behind once it says that it is cancelled.
  if (FirstTransfer* transfer = first.runs() ? first.transfer() : nullptr) {
    first.cancel();
    transfer->remove_leftovers(destination);
  }
  first.cancel();
  changed();
}

void Download::Impl::end_in(State final) {
  claim.reset();
  hold.reset();
  stop_tick();
  state = final;
}

void Download::Impl::start_continuation() {
  retry_timer = platform::MainLoopSource();
  if (link.address().empty()) return fail("不知道文件的地址，无法继续", false);
  if (const int error = part.open(true)) return fail(file_failure(error));
  if (!is_identity(part.coding())) {
    // Decoded bytes have no offsets in the file as the server keeps it: no
    // range can continue them.  The file is fetched again, uncoded, from
    // its first byte; its version is learnt from that answer.
    if (const int error = part.start_again()) return fail(file_failure(error));
    part.set_coding({});
    source.content_coding.clear();
    part.set_version({});
    started_over = true;
    note = download_note(DownloadNote::coded_fetched_again);
  }
  state = State::continuing;
  reason.clear();
  pool.new_attempt();
  needs_reserve = true;
  link.forget_proxy();
  hold.emplace();
  store_everything();
  start_tick();
  changed();
  schedule();
}

void Download::Impl::broken(const std::string& why) {
  // The address has expired and a fresh one is on its way: the next
  // attempt goes to that one.
  if (link.refreshing()) return idle_while_refreshing();
  // The last connection on an expired address broke: the next attempt
  // needs a fresh link anyway.
  if (link.stage() == LinkRefresh::Stage::stale) return expired_link();
  stop_connections();
  save_map();
  hold.reset();
  stop_tick();
  // An attempt that brought bytes starts the count again: a server that
  // drops the connection now and then still gets the file to its end.
  if (part.bytes() > best) {
    best = part.bytes();
    attempt = 0;
  }
  if (attempt >= settings.retry.attempts) return fail(why, true);
  ++attempt;
  start_overs = 0;
  state = State::retrying;
  reason = why;
  // A host that said how long to leave it alone is left alone that long.
  const std::chrono::milliseconds wait = std::max<std::chrono::milliseconds>(
      settings.retry.delay(attempt), pool.take_asked_wait().value_or(std::chrono::seconds(0)));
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

void Download::Impl::fail(const std::string& why, bool may_resume) {
  link.stop();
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

void Download::Impl::start_over(const Validator& fresh) {
  stop_connections();
  if (++start_overs > 2) return broken("服务器上的文件已改变");
  part.set_version(fresh);
  if (const int error = part.start_again()) return fail(file_failure(error));
  started_over = true;
  start_continuation();
}

void Download::Impl::finish() {
  if (syncing) return;  // already on its way to the disk
  link.stop();
  stop_connections();
  if (const int error = part.open(false))
    return fail(error == ENOENT ? Failure{"找不到已下载的部分", Outlook::will_not_pass}
                                : file_failure(error));
  const std::uint64_t size = part.size().value_or(0);
  if (total() == 0) part.set_length(size);
  if (size != total() || !part.whole())
    return fail("下载的文件不完整（" + std::to_string(part.bytes()) + " / " +
                    std::to_string(total()) + " 字节）",
                true);
  // The file goes to the disk before it takes its name, in a worker
  // thread: the disk may take a while, and the windows go on meanwhile.
  syncing = part.sync([this](int error) {
    syncing.reset();
    if (error) return fail(file_failure(error));
    put_in_place();
  });
}

void Download::Impl::put_in_place() {
  if (const int error = part.put_in_place(destination, replace)) {
    if (error == EEXIST) return fail("保存位置已有同名文件", true);
    return fail(file_failure(error));
  }
  end_in(State::saved);
  reason.clear();
  changed();
}

void Download::Impl::work() {
  if (stop_first_due) {
    stop_first_due = false;
    ask_stop_first();
  }
  if (state == State::first_transfer) pool.probe(first.written());
  if (state == State::continuing) keep_going();
  if (changed_unsaid) {
    changed_unsaid = false;
    changed();
  }
}

void Download::Impl::keep_going() {
  if (needs_reserve && total() != 0) {
    if (const int error = part.reserve()) return fail(file_failure(error));
  }
  needs_reserve = false;
  if (pool.empty() && part.whole()) return finish();
  // No connection opens on an address that has expired.
  if (link.refreshing() || link.stage() == LinkRefresh::Stage::stale) return;
  pool.fill();
}

void Download::Impl::stop_connections() {
  pool.stop();
  // A whole file on its way to the disk is not put in place after all.
  syncing.reset();
}

std::optional<RangeRequest::Ask> Download::Impl::ask(ByteRange range) {
  if (!link.proxy()) {
    link.look_up_proxy([this] { schedule(); });
    return std::nullopt;
  }
  return RangeRequest::Ask{link.address(),
                           *link.proxy(),
                           source.cookies,
                           source.user_agent,
                           source.referrer,
                           part.version().if_range(),
                           range};
}

bool Download::Impl::receiving() const {
  return state == State::first_transfer || state == State::continuing;
}

void Download::Impl::length_learnt(bool started_again) {
  if (started_again) started_over = true;
  needs_reserve = true;
  changed_unsaid = true;
}

void Download::Impl::after_connection() {
  if (state != State::continuing) return;
  if (pool.empty() && part.whole()) return finish();
  if (link.stage() == LinkRefresh::Stage::stale && few_left()) return expired_link();
  if (link.refreshing() && pool.empty() && !first_running()) return idle_while_refreshing();
  schedule();
}

void Download::Impl::tick() {
  const gint64 now = g_get_monotonic_time();
  // A tick that comes late shows that the whole program was held up (a
  // busy machine, a suspend): the sockets have not been read meanwhile,
  // so their silence says nothing about the server yet.
  const bool on_time = now - last_tick_us < 2 * settings.progress_every.count() * 1000;
  last_tick_us = now;
  if (on_time) {
    pool.check_silence();
    // The same rule holds for the first transfer, for which WebKit would
    // wait for ever: stopped, it counts as a break, and the rest is asked
    // for.
    if (state == State::first_transfer) first.check_silence(settings.silence);
  }
  if (state != State::first_transfer && state != State::continuing) return;
  if (now - last_save_us >= settings.save_every.count() * 1000) {
    // The first transfer writes in order: the part holds what its size says.
    if (state == State::first_transfer && part.made()) part.held_in_order();
    if (part.is_open()) part.start_writeback();
    save_map();
  }
  const std::uint64_t now_received = received();
  meter.sample(now, now_received);
  if (now_received != told_received) {
    told_received = now_received;
    changed();
  }
}

}  // namespace download
