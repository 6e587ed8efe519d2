// What a window looks like, pixel by pixel, as GTK's renderer draws it, and
// the contrast of text against what is behind it.
#pragma once

#include <cstdint>
#include <vector>

namespace Gtk {
class Widget;
}

namespace test_support {

struct Colour {
  double red, green, blue;  // 0 to 1, not premultiplied
};

// The WCAG relative luminance of a colour in sRGB.
double relative_luminance(Colour colour);
// The WCAG contrast ratio of two colours, from 1 to 21.
double contrast_ratio(Colour a, Colour b);

// A rectangle in the coordinates of a window's rendering.
struct Area {
  int x, y, width, height;
};

class Rendering {
 public:
  // Draws `window` (its caption and every control) into a texture with the
  // window's own renderer and reads the pixels back.
  explicit Rendering(Gtk::Widget& window);

  int width() const { return m_width; }
  int height() const { return m_height; }
  Colour at(int x, int y) const;

  // Where `widget` lies in the rendering, its border included, shrunk by `inset` pixels on each
  // side (a negative inset grows it).
  Area area_of(Gtk::Widget& widget, int inset = 0) const;
  // The colour that covers most of `area`: the background of a text.
  Colour background(Area area) const;
  // The contrast against the background of the pixel in `area` that stands
  // out most from it.  Glyph stems cover whole pixels, so that pixel carries
  // the text's own colour; a text that is hard to read gives a low figure.
  double text_contrast(Area area) const;
  // How many pixels of the band `band` pixels wide along the inside of
  // `area`'s edge differ from the same pixels in `other`.
  int changed_on_edge(const Rendering& other, Area area, int band) const;

 private:
  Gtk::Widget* m_window;
  int m_width = 0;
  int m_height = 0;
  std::vector<std::uint32_t> m_pixels;  // premultiplied ARGB, row by row
};

}  // namespace test_support
