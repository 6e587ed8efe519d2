// A multi-line text box that shows long texts without stalling the window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Gtk {
class TextView;
}

namespace platform {

// Pango wraps at word boundaries, falling back to single characters for a
// word longer than the line, in time that grows with the square of the
// longest run without a break: 8 s for 64 KiB here.  Runs up to this length
// cost a few milliseconds at most.
inline constexpr std::size_t max_word_wrapped_run = 2048;

// Whether `text` holds a run of more than max_word_wrapped_run bytes
// without white space.
bool has_long_unbroken_run(std::string_view text);

// Makes `view` wrap lines at the view's width: at word boundaries, or at any
// character while its text holds a run too long to wrap by words quickly.
// Either way, a line broken inside a word shows no hyphen that is not in
// the text.
void wrap_without_stalls(Gtk::TextView& view);

// Replaces the whole text of `view` with `utf8`.  GTK lays a changed
// paragraph out twice, once to size it and once to draw it, and keeps only
// the second (gtktextlinedisplaycache.c caches no size-only layouts); asking
// for a position in the text first makes one layout serve both.  A 64 KiB
// paragraph takes Pango about 70 ms to lay out here.
void replace_text(Gtk::TextView& view, const std::string& utf8);

}  // namespace platform
