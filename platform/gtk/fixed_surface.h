// A container that lays its children out in pixels, as a dialog designed on
// a grid does.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm/widget.h>

#include <vector>

namespace platform {

struct Rect {
  int left;
  int top;
  int width;
  int height;
};

// `length` pixels of the design at `scale`, rounded to the nearest pixel.
int scaled(int length, double scale);

// `rect` at `scale`.  Its edges are scaled and rounded, not its size, so
// rectangles that touch or keep a gap in the design do so at every scale.
Rect scaled(Rect rect, double scale);

// Places every child at exactly its rectangle and asks for a size of its own
// that does not depend on the children: a child outside that size is still
// allocated, but clipped away.  Sizes and places are given as designed and
// grow with set_scale(), for desktops that ask for larger text.  Keyboard focus moves through the
// children in the order given to set_focus_cycle(), wrapping at both ends, instead of in GTK's
// geometric order.
class FixedSurface : public Glib::ExtraClassInit, public Gtk::Widget {
 public:
  FixedSurface(int width, int height);
  FixedSurface(const FixedSurface&) = delete;
  FixedSurface& operator=(const FixedSurface&) = delete;
  ~FixedSurface() override;

  // The child stays owned by the caller and must outlive its place here, or
  // be managed (Gtk::make_managed).
  void put(Gtk::Widget& child, Rect rect);
  void set_focus_cycle(std::vector<Gtk::Widget*> cycle);
  // Multiplies every place and the surface's own size by `scale` (1 as
  // designed).
  void set_scale(double scale);
  double scale() const { return m_scale; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                     int& minimum_baseline, int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  // gtkmm 4.8 has no focus_vfunc(); the class initialiser installs this as
  // GtkWidget's focus handler, which GTK's keyboard navigation calls.
  static void class_init(void* g_class, void* class_data);
  static gboolean on_focus(GtkWidget* widget, GtkDirectionType direction);
  bool move_focus(Gtk::DirectionType direction);

  struct Placed {
    Gtk::Widget* widget;
    Rect rect;
  };
  int m_width;
  int m_height;
  double m_scale = 1.0;
  std::vector<Placed> m_children;
  std::vector<Gtk::Widget*> m_focus_cycle;
};

}  // namespace platform
