// How a download's row draws its model: which of the row's states, texts,
// bars and buttons show what the model's snapshot says.
#pragma once

#include <functional>

#include "platform/download/download.h"
#include "platform/web/download_row.h"

namespace platform {

// What the row last drew of its model's state, so that what is drawn once
// (a saved file's path, a failure and its buttons) is drawn once.
struct DrawnState {
  download::Download::State state = download::Download::State::waiting_for_place;
  bool refreshing = false;  // the row said that a fresh link is asked for
};

// What one drawing changed, for the window and the desktop.
struct Drawing {
  bool state_changed = false;  // the model's state is not the one last drawn
  bool taller = false;         // the row may take more lines than before
};

// Draws `now`, a snapshot of the model, on `row` whole: called at every
// change of state, and for progress a few times a second.  `start_over` is what the row's 从头
// runs, where a fresh link gives another file.
Drawing draw_download(DownloadRow& row, const download::Download::Snapshot& now, DrawnState& drawn,
                      const std::function<void()>& start_over);

}  // namespace platform
