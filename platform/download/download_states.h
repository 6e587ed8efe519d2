// The inside of one download model (download.h): its state and what stands
// for the sub-states of each (the first transfer, the connections, the
// link), the part, and the transitions between states, which download.cpp
// defines.  Internal to platform/download: only its .cpp files include it.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/download/answer.h"
#include "platform/download/connection_pool.h"
#include "platform/download/destinations.h"
#include "platform/download/download.h"
#include "platform/download/failure_reason.h"
#include "platform/download/first_transfer.h"
#include "platform/download/link_refresh.h"
#include "platform/download/part.h"
#include "platform/download/speed_meter.h"
#include "platform/http/main_loop_transfer.h"

namespace download {

inline ConnectionPool::Limits pool_limits(const DownloadSettings& settings) {
  return {settings.max_connections, settings.several_from, settings.smallest_piece,
          settings.silence};
}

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
  // How the download went where the host made it take another way than
  // asked, for the row: see download_note().
  std::string note;

  // The first transfer, while it runs.
  FirstTransferRun first;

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
  SpeedMeter meter;

  std::function<void()> on_change;

  explicit Impl(DownloadSettings settings) : settings(settings) {}

  std::uint64_t total() const { return part.length(); }

  std::uint64_t received() const;

  void changed();

  bool first_running() const { return first.runs(); }
  void ask_stop_first() { first.stop(); }

  // Runs work() from the loop soon; safe from inside libcurl's callbacks.
  // At the sockets' priority: a source below it would wait for as long as
  // data keeps arriving.
  void schedule();

  void start_tick();

  void stop_tick();

  // --- The part and what is kept with it ---

  KeptSource kept_source() const;

  void store_everything() { part.keep(kept_source()); }

  void save_map();

  // --- Events from the adapter ---

  bool place(const std::string& wanted);

  void first_progress(std::uint64_t written);

  void first_transfer_ended(bool whole, const std::string& why);

  void resume();

  // --- Fresh links ---

  // Whether so few connections still run on an expired address that a
  // fresh one is worth asking for now.
  bool few_left() const { return pool.few_running(); }

  // The address has expired: a fresh one is asked for unless one already
  // is, once few connections still run on the old one.
  void expired_link();

  // While the first transfer runs, the address it came from has expired for
  // new requests (the first transfer goes on, as a host serves what it has
  // begun).  The check for ranges is made again on a fresh link; when none
  // can be had, the first transfer simply goes on alone.
  bool refresh_for_probe() override;

  // The first transfer needs no fresh link: a refresh asked for on its
  // behalf that fails leaves it to go on alone.
  bool give_up_probe_refresh();

  void begin_refresh(bool by_user);

  // Nothing runs while the fresh link is awaited: the row says so, or
  // tells the wait before the resolver is asked again.
  void idle_while_refreshing();

  RangeRequest::Ask how_to_ask() const override;
  const Validator& version() const override { return part.version(); }
  ByteRanges held() const override;
  const std::string& part_path() const override { return part.path(); }

  void link_refreshed(bool ranges) override;

  void link_gives_other_file(const std::string& url, const Validator& version) override;

  // The resolver gave no usable address, or the one it gave does not give
  // the file: asked again after the waits of a broken transfer.
  void refresh_failed(const std::string& why) override;

  void refresh_asks_again() override;

  void start_over_other_file();

  void cancel();
  void fail(const Failure& failure) { fail(failure.reason, failure.resumable()); }

  // --- States ---

  // The download has ended for good (saved or cancelled): it lets go of
  // its destination, its hold on connections and its clock.
  void end_in(State final);
  void start_continuation();

  void broken(const std::string& why) override;

  void fail(const std::string& why, bool may_resume);

  // The server sends another file than the part holds: the part starts
  // again from zero, for the version `fresh` describes.
  void start_over(const Validator& fresh);

  void finish();

  void put_in_place();

  // --- Connections ---

  void work();

  void keep_going();

  void stop_connections();

  // --- What the connections ask and tell ---

  std::optional<RangeRequest::Ask> ask(ByteRange range) override;
  const std::string& address() const override { return link.address(); }
  const std::string& expected_type() const override { return source.content_type; }
  bool first_transfer_runs() const override { return first_running(); }
  bool receiving() const override;
  bool can_refresh() const override { return link.can_refresh(); }
  void length_learnt(bool started_again) override;
  void probe_proved_ranges() override { stop_first_due = true; }
  void answered_elsewhere() override {
    note = download_note(DownloadNote::range_elsewhere);
    changed_unsaid = true;
  }
  void work_due() override { schedule(); }
  void connection_ended() override { after_connection(); }
  void file_complete() override { finish(); }
  void failed(const Failure& failure) override { fail(failure); }
  void another_version(const Validator& fresh) override { start_over(fresh); }
  void link_gone() override { expired_link(); }

  void after_connection();

  // --- The clock ---

  void tick();
};

}  // namespace download
