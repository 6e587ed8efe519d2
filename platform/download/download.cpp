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

#include "platform/download/connection_pool.h"
#include "platform/download/curl_support.h"
#include "platform/download/destinations.h"
#include "platform/download/link_refresh.h"
#include "platform/download/part.h"
#include "platform/download/range_request.h"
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

ConnectionPool::Limits pool_limits(const DownloadSettings& settings) {
  return {settings.max_connections, settings.several_from, settings.smallest_piece,
          settings.silence};
}

}  // namespace

struct Download::Impl : ConnectionPool::Owner, LinkRefresh::Owner {
  DownloadSettings settings;
  State state = State::waiting_for_place;
  // How the file is asked for: the view's cookies, agent and referrer, and
  // the first answer's media type.  Its version is the part's and its
  // address and share page the link's; those members stay empty here.
  Source source;
  std::string destination;
  std::optional<DestinationClaim> claim;
  bool replace = false;  // the user chose to replace a file of that name
  Part part;
  std::string reason;
  bool resumable = false;
  bool started_over = false;
  int attempt = 0;
  std::uint64_t best = 0;  // the most the part has held at a break
  int start_overs = 0;     // in this attempt

  // The first transfer.
  bool first_running = false;
  std::uint64_t first_written = 0;
  bool stop_asked = false;

  ConnectionPool pool{*this, part, pool_limits(settings)};
  // The address, and fresh ones when it expires.  While one is asked for,
  // connections already under way on the expired address run to their ends
  // (a host serves a transfer it has begun) and no new one opens; while the
  // address is stale, the fresh link is asked for once no more than half
  // the connections the host allows still run, so that one fresh link
  // serves many ranges and a download keeps most of its speed meanwhile.
  LinkRefresh link{*this, settings.refresh_link, settings.retry, settings.refreshes_per_hour};
  bool needs_reserve = false;

  std::unique_ptr<BackgroundSync> syncing;  // the whole file, before it takes its name
  std::optional<platform::MainLoopTransfer::Hold> hold;

  platform::MainLoopSource tick_source;
  platform::MainLoopSource retry_timer;
  platform::MainLoopSource work_source;
  bool work_scheduled = false;
  bool changed_unsaid = false;  // a change made inside libcurl, told from the loop
  bool stop_first_due = false;
  gint64 last_save_us = 0;
  gint64 last_tick_us = 0;
  std::uint64_t told_received = 0;
  std::deque<std::pair<gint64, std::uint64_t>> samples;

  std::function<void()> on_change;
  std::function<void()> on_stop_first;

  explicit Impl(DownloadSettings settings) : settings(settings) {}

  std::uint64_t total() const { return part.length(); }

  std::uint64_t received() const {
    if (state == State::first_transfer) return std::max(first_written, part.bytes());
    return part.bytes();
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
    return {link.address(), source.referrer, link.share_page(), source.user_agent, replace};
  }

  void store_everything() { part.keep(kept_source()); }

  void save_map() {
    last_save_us = g_get_monotonic_time();
    part.save_map();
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
      first_running = false;
      start_continuation();
      return false;
    }
    part.remove();

    state = State::first_transfer;
    hold.emplace();
    start_tick();
    changed();
    schedule();
    return true;
  }

  void first_progress(std::uint64_t written) {
    if (state != State::first_transfer) return;
    // The first transfer's bytes go to the disk as they come, as the model's own do.
    if (part.is_open() && written / writeback_every != first_written / writeback_every)
      part.start_writeback();
    first_written = written;
    if (part.made() || !file_size(part.path())) return;
    // The part exists from now on: what a later run needs is kept with it,
    // and the file's length is reserved, so that a full disk says so now.
    part.made_by_other();
    store_everything();
    if (const int error = part.open(false)) return fail(file_failure(error));
    if (const int error = part.reserve_keeping_size()) return fail(file_failure(error));
  }

  void first_transfer_ended(bool whole, const std::string& why) {
    if (!first_running) return;
    first_running = false;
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
    if (!pool.carry_on_probe(size, stop_asked)) {
      if (stop_asked) return start_continuation();
      return broken(why.empty() ? "连接中断" : why);
    }
    state = State::continuing;
    reason.clear();
    needs_reserve = true;
    store_everything();
    changed();
    schedule();
  }

  void resume() {
    const bool may = state == State::failed || state == State::retrying ||
                     (state == State::waiting_for_place && !destination.empty());
    if (!may || link.stage() == LinkRefresh::Stage::other_file) return;
    attempt = 0;
    best = part.bytes();
    if (link.stage() == LinkRefresh::Stage::given_up && link.can_refresh())
      return begin_refresh(true);
    start_continuation();
  }

  // --- Fresh links ---

  // Whether so few connections still run on an expired address that a
  // fresh one is worth asking for now.
  bool few_left() const { return pool.few_running(); }

  // The address has expired: a fresh one is asked for unless one already
  // is, once few connections still run on the old one.
  void expired_link() {
    if (!link.refreshing() && (!pool.empty() || first_running) && !few_left()) {
      link.mark_stale();
      return changed();
    }
    if (!link.refreshing()) {
      begin_refresh(false);
      if (!link.refreshing()) return;
    }
    if (pool.empty() && !first_running)
      idle_while_refreshing();
    else
      changed();
  }

  // While the first transfer runs, the address it came from has expired for
  // new requests (the first transfer goes on, as a host serves what it has
  // begun).  The check for ranges is made again on a fresh link; when none
  // can be had, the first transfer simply goes on alone.
  bool refresh_for_probe() override {
    if (!link.can_refresh() || !link.under_cap()) return false;
    begin_refresh(false);
    return true;
  }

  // The first transfer needs no fresh link: a refresh asked for on its
  // behalf that fails leaves it to go on alone.
  bool give_up_probe_refresh() {
    if (state != State::first_transfer) return false;
    link.stop();
    pool.rule_out_several();
    changed();
    return true;
  }

  void begin_refresh(bool by_user) {
    if (!by_user && !link.under_cap()) {
      // 继续 asks for a fresh link at once.
      fail(refresh_failure(RefreshFailure::too_often).reason, true);
      link.give_up();
      return;
    }
    link.begin();
    if (pool.empty() && !first_running) idle_while_refreshing();
  }

  // Nothing runs while the fresh link is awaited: the row says so, or
  // tells the wait before the resolver is asked again.
  void idle_while_refreshing() {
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

  RangeRequest::Ask how_to_ask() const override {
    return {{}, {}, source.cookies, source.user_agent, source.referrer, {}, {0, 1}};
  }
  const Validator& version() const override { return part.version(); }
  ByteRanges held() const override {
    // While the first transfer runs, the part holds what it has written.
    return state == State::first_transfer && first_written > 0 ? ByteRanges{{0, first_written}}
                                                               : part.held();
  }
  const std::string& part_path() const override { return part.path(); }

  void link_refreshed(bool ranges) override {
    // A later run continues from the fresh address too.
    part.keep_source(kept_source());
    if (!ranges) pool.forget_proof();
    if (state == State::first_transfer || state == State::continuing) {
      changed();
      return schedule();
    }
    start_continuation();
  }

  void link_gives_other_file(const std::string& url, const Validator& version) override {
    if (give_up_probe_refresh()) return;
    // Nothing of it is added to the part: the user may start over.
    fail(refresh_failure(RefreshFailure::other_file));
    link.hold_other_file(url, version);
  }

  // The resolver gave no usable address, or the one it gave does not give
  // the file: asked again after the waits of a broken transfer.
  void refresh_failed(const std::string& why) override {
    if (give_up_probe_refresh()) return;
    if (!link.ask_again_later(why)) {
      fail(why, true);
      link.give_up();
      return;
    }
    if (pool.empty() && !first_running) idle_while_refreshing();
  }

  void refresh_asks_again() override {
    if (state != State::retrying) return;
    state = State::refreshing;
    reason.clear();
    changed();
  }

  void start_over_other_file() {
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

  void cancel() {
    if (state == State::saved || state == State::cancelled) return;
    link.stop();
    stop_connections();
    retry_timer = platform::MainLoopSource();
    part.remove();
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
    if (link.address().empty()) return fail("不知道文件的地址，无法继续", false);
    if (const int error = part.open(true)) return fail(file_failure(error));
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

  void broken(const std::string& why) override {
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
    retry_timer = platform::MainLoopSource(g_timeout_add(
        static_cast<guint>(settings.retry.delay(attempt).count()),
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

  // The server sends another file than the part holds: the part starts
  // again from zero, for the version `fresh` describes.
  void start_over(const Validator& fresh) {
    stop_connections();
    if (++start_overs > 2) return broken("服务器上的文件已改变");
    part.set_version(fresh);
    if (const int error = part.start_again()) return fail(file_failure(error));
    started_over = true;
    start_continuation();
  }

  void finish() {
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

  void put_in_place() {
    if (const int error = part.put_in_place(destination, replace)) {
      if (error == EEXIST) return fail("保存位置已有同名文件", true);
      return fail(file_failure(error));
    }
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
    if (state == State::first_transfer) pool.probe(first_written);
    if (state == State::continuing) keep_going();
    if (changed_unsaid) {
      changed_unsaid = false;
      changed();
    }
  }

  void keep_going() {
    if (needs_reserve && total() != 0) {
      if (const int error = part.reserve()) return fail(file_failure(error));
    }
    needs_reserve = false;
    if (pool.empty() && part.whole()) return finish();
    // No connection opens on an address that has expired.
    if (link.refreshing() || link.stage() == LinkRefresh::Stage::stale) return;
    pool.fill();
  }

  void stop_connections() {
    pool.stop();
    // A whole file on its way to the disk is not put in place after all.
    syncing.reset();
  }

  // --- What the connections ask and tell ---

  std::optional<RangeRequest::Ask> ask(ByteRange range) override {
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
  const std::string& address() const override { return link.address(); }
  const std::string& expected_type() const override { return source.content_type; }
  bool first_transfer_runs() const override { return first_running; }
  bool receiving() const override {
    return state == State::first_transfer || state == State::continuing;
  }
  bool can_refresh() const override { return link.can_refresh(); }
  void length_learnt(bool started_again) override {
    if (started_again) started_over = true;
    needs_reserve = true;
    changed_unsaid = true;
  }
  void probe_proved_ranges() override { stop_first_due = true; }
  void work_due() override { schedule(); }
  void connection_ended() override { after_connection(); }
  void file_complete() override { finish(); }
  void failed(const Failure& failure) override { fail(failure); }
  void another_version(const Validator& fresh) override { start_over(fresh); }
  void link_gone() override { expired_link(); }

  void after_connection() {
    if (state != State::continuing) return;
    if (pool.empty() && part.whole()) return finish();
    if (link.stage() == LinkRefresh::Stage::stale && few_left()) return expired_link();
    if (link.refreshing() && pool.empty() && !first_running) return idle_while_refreshing();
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
    if (on_time) pool.check_silence();
    if (state != State::first_transfer && state != State::continuing) return;
    if (now - last_save_us >= settings.save_every.count() * 1000) {
      // The first transfer writes in order: the part holds what its size says.
      if (state == State::first_transfer && part.made()) part.held_in_order();
      if (part.is_open()) part.start_writeback();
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
  const auto kept = load_source(part_path(destination));
  if (!kept) return nullptr;
  auto claim = DestinationClaim::take(destination);
  if (!claim) return nullptr;
  auto download = std::make_unique<Download>(settings);
  Impl& impl = *download->m_impl;
  impl.part.place(destination);
  if (!impl.part.take_up_kept(std::nullopt)) return nullptr;
  impl.destination = destination;
  impl.claim = std::move(claim);
  impl.replace = kept->replace;
  impl.source.user_agent = kept->user_agent;
  impl.source.referrer = kept->referrer;
  impl.link.set(kept->url, kept->share_page);
  // The part's bytes came from the address's host.
  impl.pool.host_answered();
  return download;
}

Download::~Download() {
  Impl& impl = *m_impl;
  impl.stop_connections();
  if (impl.state == State::first_transfer && impl.part.made()) impl.part.held_in_order();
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
  // The version is the part's from now on, the address and share page the
  // link's.
  m_impl->part.set_version(source.validator);
  m_impl->link.set(std::move(source.url), std::move(source.share_page));
  source.validator = {};
  source.url.clear();
  source.share_page.clear();
  m_impl->source = std::move(source);
  // The first transfer's answer came from the address's host.
  m_impl->pool.host_answered();
  m_impl->schedule();
}

void Download::set_cookies(std::string cookies) { m_impl->source.cookies = std::move(cookies); }

bool Download::place(const std::string& destination) { return m_impl->place(destination); }

void Download::first_progress(std::uint64_t written) { m_impl->first_progress(written); }

void Download::first_transfer_ended(bool whole, const std::string& reason) {
  m_impl->first_transfer_ended(whole, reason);
}

void Download::resume() { m_impl->resume(); }

void Download::start_over() { m_impl->start_over_other_file(); }

bool Download::offers_start_over() const {
  return m_impl->state == State::failed && m_impl->link.stage() == LinkRefresh::Stage::other_file;
}

bool Download::refreshing_link() const { return m_impl->link.refreshing(); }

int Download::refreshes() const { return m_impl->link.count(); }

void Download::cancel() { m_impl->cancel(); }

Download::Snapshot Download::snapshot() const {
  const Impl& impl = *m_impl;
  Snapshot now;
  now.state = impl.state;
  now.reason = impl.reason;
  now.resumable = impl.resumable;
  now.offers_start_over = offers_start_over();
  now.refreshing_link = impl.link.refreshing();
  now.received = impl.received();
  now.total = impl.total();
  now.speed = impl.speed();
  if (now.total > now.received && now.speed >= 1)
    now.time_left = std::chrono::seconds(
        static_cast<std::int64_t>(static_cast<double>(now.total - now.received) / now.speed) + 1);
  now.connections = impl.pool.size();
  now.ranges = ranges();
  now.attempt = impl.attempt;
  now.attempts = impl.settings.retry.attempts;
  if (impl.attempt > 0) now.wait = impl.settings.retry.delay(impl.attempt);
  now.started_over = impl.started_over;
  now.refreshes = impl.link.count();
  now.destination = impl.destination;
  return now;
}

Download::State Download::state() const { return m_impl->state; }

const std::string& Download::reason() const { return m_impl->reason; }

bool Download::resumable() const { return m_impl->resumable; }

std::uint64_t Download::received() const { return m_impl->received(); }

std::uint64_t Download::total() const { return m_impl->total(); }

double Download::speed() const { return m_impl->speed(); }

int Download::connections() const { return m_impl->pool.size(); }

Download::Ranges Download::ranges() const {
  const Impl& impl = *m_impl;
  Ranges ranges;
  if (impl.state == State::first_transfer)
    ranges.received.add({0, impl.received()});
  else
    ranges.received = impl.part.held();
  if (impl.total() == 0) return ranges;
  ranges.in_flight = impl.pool.in_flight(impl.total());
  ranges.in_flight.remove(ranges.received);
  ranges.missing = ranges.received.missing(impl.total());
  ranges.missing.remove(ranges.in_flight);
  return ranges;
}

bool Download::started_over() const { return m_impl->started_over; }

int Download::attempt() const { return m_impl->attempt; }

const RetryPolicy& Download::retry_policy() const { return m_impl->settings.retry; }

const std::string& Download::destination() const { return m_impl->destination; }

std::string Download::part() const { return m_impl->part.path(); }

Source Download::source() const {
  Source source = m_impl->source;
  source.validator = m_impl->part.version();
  source.url = m_impl->link.address();
  source.share_page = m_impl->link.share_page();
  return source;
}

}  // namespace download
