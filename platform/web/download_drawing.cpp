/*
 * Turns a download's snapshot into calls on its DownloadRow. A DrawnState kept per row makes sure
 * that final states are drawn once, not at every progress tick. The function reports whether the
 * state changed and whether the row may have grown.
 */
#include "platform/web/download_drawing.h"

#include <vector>

namespace platform {
namespace {

using download::Download;

// Copies the model's byte ranges into range bar spans one for one, with begin and end unchanged.
std::vector<RangeBar::Span> spans(const download::ByteRanges& ranges) {
  std::vector<RangeBar::Span> spans;
  spans.reserve(ranges.ranges().size());
  for (const download::ByteRange& range : ranges.ranges())
    spans.push_back({range.begin, range.end});
  return spans;
}

}  // namespace

Drawing draw_download(DownloadRow& row, const Download::Snapshot& now, DrawnState& drawn,
                      const std::function<void()>& start_over) {
  const bool changed = now.state != drawn.state;
  drawn.state = now.state;

  // One note is chosen per drawing: the model's own note first, then starting over, then a
  // refreshed link. With none of them, the row keeps its earlier note.
  if (!now.note.empty())
    row.set_note(now.note);
  else if (now.started_over)
    row.set_note("服务器不支持续传，已从头重新下载");
  else if (now.refreshes > 0)
    row.set_note("链接已过期，已重新获取");
  switch (now.state) {
    case Download::State::waiting_for_place:
      break;
    case Download::State::refreshing:
      row.show_refreshing(now.received, now.total);
      break;
    case Download::State::retrying:
      row.show_retrying(now.reason, now.attempt, now.attempts,
                        static_cast<int>((now.wait.count() + 999) / 1000));
      break;
    case Download::State::first_transfer:
    case Download::State::continuing:
      row.show_ranges(now.total, spans(now.ranges.received), spans(now.ranges.in_flight),
                      now.connections);
      // Connections on the expired address may still run while a fresh
      // one is asked for; the row tells the refresh meanwhile.
      if (now.refreshing_link)
        row.show_refreshing(now.received, now.total);
      else
        row.show_progress(now.received, now.total, now.speed);
      break;
    case Download::State::saved:
      // Saved, failed and cancelled are drawn only on the change into them; later snapshots in the
      // same state leave the row alone.
      if (!changed) break;
      row.show_ranges(now.total, spans(now.ranges.received), {}, 0);
      row.show_saved(now.destination);
      break;
    case Download::State::failed:
      if (!changed) break;
      row.show_failed(now.reason);
      // Starting over is offered before resuming, so a row gets at most one of the two buttons.
      if (now.offers_start_over)
        row.offer_start_over(start_over);
      else if (now.resumable)
        row.offer_resume();
      break;
    case Download::State::cancelled:
      if (changed) row.show_cancelled();
      break;
  }
  // A row takes more lines in another state (a failure and its buttons,
  // a fresh link asked for).
  const Drawing drawing{changed, changed || now.refreshing_link != drawn.refreshing};
  drawn.refreshing = now.refreshing_link;
  return drawing;
}

}  // namespace platform
