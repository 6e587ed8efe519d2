/*
 * Draws a file's bytes as a rounded bar. set_ranges stores the total and both span lists, updates
 * the accessible label with the received percentage and queues a redraw. draw paints the trough,
 * clips to it, then fills the in-flight spans and the received ones over them.
 */
#include "platform/web/range_bar.h"

#include <gtkmm/stylecontext.h>

#include <cmath>
#include <string>

namespace platform {
namespace {

constexpr int bar_height = 8;

}  // namespace

RangeBar::RangeBar() {
  set_content_height(bar_height);
  set_hexpand(true);
  set_draw_func(sigc::mem_fun(*this, &RangeBar::draw));
}

void RangeBar::set_ranges(std::uint64_t total, std::vector<Span> received,
                          std::vector<Span> in_flight) {
  m_total = total;
  m_received = std::move(received);
  m_in_flight = std::move(in_flight);
  // Sums span lengths: spans 0–300 and 500–700 of 1000 give 500, so the label says 50%; the cast
  // truncates, so 999 of 1000 says 99%.
  std::uint64_t have = 0;
  for (const Span& span : m_received) have += span.end - span.begin;
  // A screen reader hears what the picture shows.
  const int percent =
      total ? static_cast<int>(100.0 * static_cast<double>(have) / static_cast<double>(total)) : 0;
  gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 ("已收到 " + std::to_string(percent) + "%").c_str(), -1);
  queue_draw();
}

void RangeBar::draw(const Cairo::RefPtr<Cairo::Context>& cairo, int width, int height) {
  const auto style = get_style_context();
  Gdk::RGBA text = style->get_color();
  Gdk::RGBA fill;
  // Without a selection colour in the theme, the spans take the text colour.
  if (!style->lookup_color("theme_selected_bg_color", fill)) fill = text;

  const auto rounded = [&](double x, double w) {
    // Radius is half the height, or half the width when that is smaller, so a narrow shape still
    // closes.
    const double r = std::min(height / 2.0, w / 2.0);
    cairo->begin_new_sub_path();
    cairo->arc(x + w - r, r, r, -M_PI / 2, 0);
    cairo->arc(x + w - r, height - r, r, 0, M_PI / 2);
    cairo->arc(x + r, height - r, r, M_PI / 2, M_PI);
    cairo->arc(x + r, r, r, M_PI, 3 * M_PI / 2);
    cairo->close_path();
  };
  // The trough: the bytes still missing.
  rounded(0, width);
  cairo->set_source_rgba(text.get_red(), text.get_green(), text.get_blue(), 0.15);
  cairo->fill_preserve();
  // Clipping to the trough gives every span drawn afterwards its rounded ends.
  cairo->clip();
  // A zero total would make the scale a division by zero.
  if (m_total == 0) return;

  const double scale = static_cast<double>(width) / static_cast<double>(m_total);
  const auto spans = [&](const std::vector<Span>& list, double alpha) {
    cairo->set_source_rgba(fill.get_red(), fill.get_green(), fill.get_blue(), alpha);
    for (const Span& span : list) {
      // Width 200, total 1000: bytes 10–12 map to x 2 and width 1.
      const double x = std::floor(static_cast<double>(span.begin) * scale);
      // At least a pixel, so a connection that has just begun shows.
      const double w = std::max(1.0, std::ceil(static_cast<double>(span.end) * scale) - x);
      cairo->rectangle(x, 0, w, height);
    }
    cairo->fill();
  };
  // Received spans are filled last, so they paint over the lighter in-flight ones.
  spans(m_in_flight, 0.4);
  spans(m_received, 1.0);
}

}  // namespace platform
