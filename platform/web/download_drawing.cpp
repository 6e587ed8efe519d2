#include "platform/web/download_drawing.h"

#include <vector>

namespace platform {
namespace {

using download::Download;

std::vector<RangeBar::Span> spans(const download::ByteRanges& ranges) {
  std::vector<RangeBar::Span> spans;
  spans.reserve(ranges.ranges().size());
  for (const download::ByteRange& range : ranges.ranges())
    spans.push_back({range.begin, range.end});
  return spans;
}

}  // namespace

Drawing draw_download(DownloadRow& row, const Download& model, DrawnState& drawn,
                      const std::function<void()>& start_over) {
  const Download::State state = model.state();
  const bool changed = state != drawn.state;
  drawn.state = state;

  if (!model.note().empty())
    row.set_note(model.note());
  else if (model.started_over())
    row.set_note("服务器不支持续传，已从头重新下载");
  else if (model.refreshes() > 0)
    row.set_note("链接已过期，已重新获取");
  switch (state) {
    case Download::State::waiting_for_place:
      break;
    case Download::State::refreshing:
      row.show_refreshing(model.received(), model.total());
      break;
    case Download::State::retrying: {
      const auto wait = model.retry_policy().delay(model.attempt());
      row.show_retrying(model.reason(), model.attempt(), model.retry_policy().attempts,
                        static_cast<int>((wait.count() + 999) / 1000));
      break;
    }
    case Download::State::first_transfer:
    case Download::State::continuing: {
      const Download::Ranges ranges = model.ranges();
      row.show_ranges(model.total(), spans(ranges.received), spans(ranges.in_flight),
                      model.connections());
      // Connections on the expired address may still run while a fresh
      // one is asked for; the row tells the refresh meanwhile.
      if (model.refreshing_link())
        row.show_refreshing(model.received(), model.total());
      else
        row.show_progress(model.received(), model.total(), model.speed());
      break;
    }
    case Download::State::saved:
      if (!changed) break;
      row.show_ranges(model.total(), spans(model.ranges().received), {}, 0);
      row.show_saved(model.destination());
      break;
    case Download::State::failed:
      if (!changed) break;
      row.show_failed(model.reason());
      if (model.offers_start_over())
        row.offer_start_over(start_over);
      else if (model.resumable())
        row.offer_resume();
      break;
    case Download::State::cancelled:
      if (changed) row.show_cancelled();
      break;
  }
  // A row takes more lines in another state (a failure and its buttons,
  // a fresh link asked for).
  const bool refreshing = model.refreshing_link();
  const Drawing drawing{changed, changed || refreshing != drawn.refreshing};
  drawn.refreshing = refreshing;
  return drawing;
}

}  // namespace platform
