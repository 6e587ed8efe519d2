#include "platform/gtk/text_scale.h"

#include <gtkmm/settings.h>
#include <gtkmm/widget.h>

#include <algorithm>

namespace platform {
namespace {

// GtkSettings keeps the dots per inch times 1024, or -1 when unset.
constexpr double dpi_unit = 1024.0;
constexpr double design_dpi = 96.0;
constexpr double largest_scale = 4.0;

double scale_of(Gtk::Settings& settings) {
  const int xft_dpi = settings.property_gtk_xft_dpi().get_value();
  if (xft_dpi <= 0) return 1.0;
  return std::clamp(xft_dpi / dpi_unit / design_dpi, 1.0, largest_scale);
}

}  // namespace

double desktop_text_scale(Gtk::Widget& widget) {
  const Glib::RefPtr<Gtk::Settings> settings = Gtk::Settings::get_for_display(widget.get_display());
  return settings ? scale_of(*settings) : 1.0;
}

void watch_desktop_text_scale(Gtk::Widget& owner, std::function<void(double)> changed) {
  const Glib::RefPtr<Gtk::Settings> settings = Gtk::Settings::get_for_display(owner.get_display());
  if (!settings) return;
  // The display's settings outlive its widgets: a plain pointer is safe.
  settings->property_gtk_xft_dpi().signal_changed().connect(sigc::track_obj(
      [settings = settings.get(), changed = std::move(changed)] { changed(scale_of(*settings)); },
      owner));
}

}  // namespace platform
