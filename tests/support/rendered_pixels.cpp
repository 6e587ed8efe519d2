/*
 * Reads back the pixels of a window as GTK's own renderer draws them, then measures them. The
 * constructor snapshots the widget into a render node, renders it to a texture and downloads
 * premultiplied ARGB words into m_pixels. Every other method only reads that buffer, so a
 * Rendering is a still picture of one moment.
 */
#include "tests/support/rendered_pixels.h"

#include <gtk/gtk.h>
#include <gtkmm/native.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace test_support {
namespace {

double linear(double channel) {
  return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Undoes premultiplication. For 0x80404040, alpha is 128/255 ≈ 0.502 and the channel is 64/255 ≈
// 0.251, which gives about 0.5. A fully transparent pixel reads as black, and the clamp keeps
// rounding from passing 1.
Colour colour_of(std::uint32_t argb) {
  const double alpha = ((argb >> 24) & 0xff) / 255.0;
  auto channel = [&](int shift) {
    const double value = ((argb >> shift) & 0xff) / 255.0;
    return alpha > 0 ? std::min(1.0, value / alpha) : 0.0;
  };
  return {channel(16), channel(8), channel(0)};
}

}  // namespace

double relative_luminance(Colour c) {
  return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// Adding 0.05 to each luminance keeps the ratio finite: white against black gives 1.05 / 0.05 =
// 21, and two equal colours give 1.
double contrast_ratio(Colour a, Colour b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rendering::Rendering(Gtk::Widget& window) : m_window(&window) {
  GtkWidget* widget = window.gobj();
  m_width = gtk_widget_get_width(widget);
  m_height = gtk_widget_get_height(widget);
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, m_width, m_height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) throw std::runtime_error("the window drew nothing");
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  const graphene_rect_t bounds =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(m_width), static_cast<float>(m_height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  gsk_render_node_unref(node);
  // The size is taken from the texture, since the buffer below must match what the download
  // writes.
  m_width = gdk_texture_get_width(texture);
  m_height = gdk_texture_get_height(texture);
  m_pixels.resize(static_cast<std::size_t>(m_width) * m_height);
  // The download writes 4 bytes per pixel as native-endian premultiplied ARGB, so each pixel lands
  // as one uint32 and a row is width * 4 bytes.
  gdk_texture_download(texture, reinterpret_cast<guchar*>(m_pixels.data()),
                       static_cast<gsize>(m_width) * 4);
  g_object_unref(texture);
}

Colour Rendering::at(int x, int y) const {
  return colour_of(m_pixels[static_cast<std::size_t>(y) * m_width + x]);
}

Area Rendering::area_of(Gtk::Widget& widget, int inset) const {
  double x = 0, y = 0;
  if (!widget.translate_coordinates(*m_window, 0, 0, x, y))
    throw std::runtime_error("the widget is not in the window");
  return {static_cast<int>(x) + inset, static_cast<int>(y) + inset, widget.get_width() - 2 * inset,
          widget.get_height() - 2 * inset};
}

Colour Rendering::background(Area area) const {
  // Counts each exact ARGB value. On a tie, max_element keeps the first, which in the map's order
  // is the smallest value.
  std::map<std::uint32_t, int> counts;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      ++counts[m_pixels[static_cast<std::size_t>(y) * m_width + x]];
  if (counts.empty()) throw std::runtime_error("empty area");
  const auto most =
      std::max_element(counts.begin(), counts.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  return colour_of(most->first);
}

double Rendering::text_contrast(Area area) const {
  const Colour behind = background(area);
  // Starts at 1, the lowest possible ratio, so an area of one flat colour reports 1.
  double most = 1.0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      most = std::max(most, contrast_ratio(at(x, y), behind));
  return most;
}

int Rendering::changed_on_edge(const Rendering& other, Area area, int band) const {
  int changed = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      // A pixel counts when it lies within `band` of any side. In a 10 by 10 area with band 2, 100
      // - 6 * 6 = 64 pixels are compared. Both renderings are indexed with this one's width.
      const bool on_edge = x < area.x + band || x >= area.x + area.width - band ||
                           y < area.y + band || y >= area.y + area.height - band;
      const std::size_t i = static_cast<std::size_t>(y) * m_width + x;
      if (on_edge && m_pixels[i] != other.m_pixels[i]) ++changed;
    }
  return changed;
}

}  // namespace test_support
