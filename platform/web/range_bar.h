// A bar of a file's bytes: those received, those on their way, and the rest.
#pragma once

#include <gtkmm/drawingarea.h>

#include <cstdint>
#include <vector>

namespace platform {

// Drawn across the row like a progress bar, in the theme's colours: the
// received bytes in the selection colour, the bytes that connections are
// receiving now in the same colour, lighter, and the missing bytes as the
// trough.  With several connections the gaps between their ranges show at
// a glance how the file fills in.
class RangeBar : public Gtk::DrawingArea {
 public:
  struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };

  RangeBar();

  // The file is `total` bytes long; `received` and `in_flight` are sorted,
  // non-overlapping ranges of it.
  void set_ranges(std::uint64_t total, std::vector<Span> received, std::vector<Span> in_flight);

 private:
  void draw(const Cairo::RefPtr<Cairo::Context>& cairo, int width, int height);

  std::uint64_t m_total = 0;
  std::vector<Span> m_received;
  std::vector<Span> m_in_flight;
};

}  // namespace platform
