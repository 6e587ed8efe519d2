// The download model's public members (download.h): how a download starts
// (a first transfer handed over, or a part an earlier run left), the
// snapshot of what a row draws, and the answers to single questions.  The
// states and their transitions are download.cpp's.
#include <utility>

#include "platform/download/download_states.h"

namespace download {

// The model's state lives entirely in Impl (download_states.h), which copies the settings and
// starts in waiting_for_place.
Download::Download(DownloadSettings settings) : m_impl(std::make_unique<Impl>(settings)) {}

// Rebuilds a download from a part an earlier run left at `destination`. It returns null when the
// part keeps no source, when the destination cannot be claimed (another download of the run writes
// there), or when the part cannot be taken up. The source is read before the claim is taken, so a
// part without one claims nothing.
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
  // Only the agent, referrer and replace choice come from the kept source. The address and share
  // page belong to the link, and the version stays with the part.
  impl.link.set(kept->url, kept->share_page);
  // The part's bytes came from the address's host.
  impl.pool.host_answered();
  return download;
}

// Connections stop first, so nothing writes to the part while its map is saved. Unless the
// download was saved or cancelled, the map is kept, so the part and the record still describe what
// was received.
Download::~Download() {
  Impl& impl = *m_impl;
  impl.stop_connections();
  if (impl.state == State::first_transfer && impl.part.made()) impl.part.held_in_order();
  if (impl.state != State::saved && impl.state != State::cancelled) impl.save_map();
}

void Download::set_on_change(std::function<void()> on_change) {
  m_impl->on_change = std::move(on_change);
}

// Accepted only while waiting for a place and holding no first transfer; otherwise false, and
// `transfer` is dropped. The callbacks hold `impl` by reference, which lives as long as this
// model.
bool Download::take_over(std::unique_ptr<FirstTransfer> transfer, Source source,
                         const std::string& destination) {
  Impl& impl = *m_impl;
  if (impl.state != State::waiting_for_place || impl.first.transfer()) return false;
  impl.first.take(
      std::move(transfer),
      {[&impl](std::uint64_t written) { impl.first_progress(written); },
       [&impl](bool whole, const std::string& why) { impl.first_transfer_ended(whole, why); },
       [&impl] { impl.cancel(); }});
  // A coded answer's length counts its coded bytes: the file's own length
  // is not known from it.
  if (!is_identity(source.content_coding)) source.validator.length = 0;
  // The version is the part's from now on, the address and share page the
  // link's.
  impl.part.set_version(source.validator);
  // By this point a coded answer's length has been zeroed. For example, a gzip answer of 1000
  // coded bytes leaves the part's version with length 0 (unknown). The address and share page then
  // move into the link and are cleared from `source`, which source() puts back together.
  impl.link.set(std::move(source.url), std::move(source.share_page));
  source.validator = {};
  source.url.clear();
  source.share_page.clear();
  impl.source = std::move(source);
  // The first transfer's answer came from the address's host.
  impl.pool.host_answered();
  impl.schedule();
  // True when the first transfer should write to the chosen destination, with the part beside it.
  const bool write = impl.place(destination);
  // If place() did not write and the download has not failed, the first transfer only clears what
  // it left at the destination.
  if (FirstTransfer* first = impl.first.transfer()) {
    if (write)
      first->write_to(impl.destination, impl.part.path());
    else if (impl.state != State::failed)
      first->remove_leftovers(impl.destination);
  }
  return write;
}

void Download::resume() { m_impl->resume(); }

void Download::start_over() { m_impl->start_over_other_file(); }

// Only a failed download whose fresh link turned out to name another file can start over.
bool Download::offers_start_over() const {
  return m_impl->state == State::failed && m_impl->link.stage() == LinkRefresh::Stage::other_file;
}

bool Download::refreshing_link() const { return m_impl->link.refreshing(); }

int Download::refreshes() const { return m_impl->link.count(); }

void Download::cancel() { m_impl->cancel(); }

// Gathers every value a row draws in one pass, so the row does not make many separate calls.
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
  now.speed = impl.meter.speed();
  // The time left is only given for a known total that covers what was received. For example,
  // total 1000 and received 400 give the time for 600 bytes at the current speed.
  if (now.total != 0 && now.total >= now.received)
    now.time_left = SpeedMeter::time_left(now.total - now.received, now.speed);
  now.connections = impl.pool.size();
  now.ranges = ranges();
  now.attempt = impl.attempt;
  now.attempts = impl.settings.retry.attempts;
  // A wait is only shown after a break (attempt > 0).
  if (impl.attempt > 0) now.wait = impl.settings.retry.delay(impl.attempt);
  now.note = impl.note;
  now.started_over = impl.started_over;
  now.refreshes = impl.link.count();
  now.destination = impl.destination;
  return now;
}

Download::State Download::state() const { return m_impl->state; }

const std::string& Download::reason() const { return m_impl->reason; }

const std::string& Download::note() const { return m_impl->note; }

bool Download::resumable() const { return m_impl->resumable; }

std::uint64_t Download::received() const { return m_impl->received(); }

std::uint64_t Download::total() const { return m_impl->total(); }

double Download::speed() const { return m_impl->meter.speed(); }

int Download::connections() const { return m_impl->pool.size(); }

// The three sets never overlap. While the first transfer runs, received is one range from 0;
// otherwise it is the part's map. With total 100, received [0,40) and the pool's [30,60), in
// flight becomes [40,60) and missing becomes [60,100). With an unknown total, only received is
// filled.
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

// Puts back the version and the address that take_over() moved into the part and the link.
Source Download::source() const {
  Source source = m_impl->source;
  source.validator = m_impl->part.version();
  source.url = m_impl->link.address();
  source.share_page = m_impl->link.share_page();
  return source;
}

}  // namespace download
