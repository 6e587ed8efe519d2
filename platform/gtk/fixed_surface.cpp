/*
 * A GTK widget that places its children at fixed design rectangles multiplied by a scale. put()
 * parents each child and records its rectangle. measure_vfunc reports the scaled design size
 * whatever the children want, and size_allocate_vfunc gives each child its scaled rectangle.
 * set_scale() queues a resize so both run again. Keyboard focus goes through a class initialiser
 * that replaces GtkWidget's focus handler: Tab and Shift+Tab walk the caller's cycle, and anything
 * else falls back to the parent class.
 */
#include "platform/gtk/fixed_surface.h"

#include <gtkmm/root.h>

#include <algorithm>
#include <cmath>

namespace platform {

int scaled(int length, double scale) { return static_cast<int>(std::lround(length * scale)); }

Rect scaled(Rect rect, double scale) {
  const int left = scaled(rect.left, scale);
  const int top = scaled(rect.top, scale);
  // At scale 1.5, left 1 and width 1 become left lround(1.5) = 2 and right lround(3.0) = 3, so
  // width 1. A neighbour that starts at 2 also starts at 3, so it neither overlaps nor leaves a
  // gap.
  return {left, top, scaled(rect.left + rect.width, scale) - left,
          scaled(rect.top + rect.height, scale) - top};
}

FixedSurface::FixedSurface(int width, int height)
    : Glib::ObjectBase("PlatformFixedSurface"),
      Glib::ExtraClassInit(&FixedSurface::class_init),
      m_width(width),
      m_height(height) {
  // Clips any child whose rectangle reaches past the surface's own size.
  set_overflow(Gtk::Overflow::HIDDEN);
}

FixedSurface::~FixedSurface() {
  // Each child was parented in put() and must be unparented before this widget goes.
  for (const Placed& child : m_children) child.widget->unparent();
}

void FixedSurface::put(Gtk::Widget& child, Rect rect) {
  child.set_parent(*this);
  m_children.push_back({&child, rect});
}

void FixedSurface::set_focus_cycle(std::vector<Gtk::Widget*> cycle) {
  m_focus_cycle = std::move(cycle);
}

void FixedSurface::set_scale(double scale) {
  // An unchanged scale skips a needless relayout.
  if (scale == m_scale) return;
  m_scale = scale;
  queue_resize();
}

Gtk::SizeRequestMode FixedSurface::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void FixedSurface::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                 int& minimum_baseline, int& natural_baseline) const {
  // GTK asks every child for its size even though the rectangles decide it;
  // measuring first keeps gtk_widget_allocate() from warning about it.
  for (const Placed& child : m_children) {
    int child_minimum = 0, child_natural = 0, ignored_min_baseline = -1, ignored_nat_baseline = -1;
    child.widget->measure(orientation, -1, child_minimum, child_natural, ignored_min_baseline,
                          ignored_nat_baseline);
  }
  minimum = natural =
      scaled(orientation == Gtk::Orientation::HORIZONTAL ? m_width : m_height, m_scale);
  minimum_baseline = natural_baseline = -1;
}

void FixedSurface::size_allocate_vfunc(int, int, int) {
  for (const Placed& child : m_children) {
    const Rect r = scaled(child.rect, m_scale);
    child.widget->size_allocate(Gtk::Allocation(r.left, r.top, r.width, r.height), -1);
  }
}

void FixedSurface::class_init(void* g_class, void*) {
  GTK_WIDGET_CLASS(g_class)->focus = &FixedSurface::on_focus;
}

gboolean FixedSurface::on_focus(GtkWidget* widget, GtkDirectionType direction) {
  auto* self = dynamic_cast<FixedSurface*>(
      Glib::ObjectBase::_get_current_wrapper(reinterpret_cast<GObject*>(widget)));
  if (self && self->move_focus(static_cast<Gtk::DirectionType>(direction))) return TRUE;
  auto* parent_class = GTK_WIDGET_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(widget)));
  // Not this class or not a Tab direction: the inherited handler does GTK's usual navigation.
  return parent_class->focus(widget, direction);
}

// Moves the focus one step along the cycle for Tab and Shift+Tab.  Returns
// false for other directions, which GTK handles in its own way.
bool FixedSurface::move_focus(Gtk::DirectionType direction) {
  const bool forward = direction == Gtk::DirectionType::TAB_FORWARD;
  if (m_focus_cycle.empty() || (!forward && direction != Gtk::DirectionType::TAB_BACKWARD))
    return false;

  // Which member of the cycle holds the focus now, if any.
  const Gtk::Widget* focus = get_root() ? get_root()->get_focus() : nullptr;
  const auto current = std::find_if(m_focus_cycle.begin(), m_focus_cycle.end(), [&](auto* w) {
    // A focused widget inside a cycle member, such as a child of it, counts as that member.
    return focus && (focus == w || focus->is_ancestor(*w));
  });

  const auto count = static_cast<std::ptrdiff_t>(m_focus_cycle.size());
  std::ptrdiff_t index;
  if (current == m_focus_cycle.end())
    index = forward ? 0 : count - 1;
  else
    index = ((current - m_focus_cycle.begin()) + (forward ? 1 : count - 1)) % count;
  // Skip members that cannot take the focus now (hidden or insensitive).
  for (std::ptrdiff_t tried = 0; tried < count; ++tried) {
    if (m_focus_cycle[index]->grab_focus()) return true;
    index = (index + (forward ? 1 : count - 1)) % count;
  }
  // No member took the focus; on_focus then hands the step to the parent class.
  return false;
}

}  // namespace platform
