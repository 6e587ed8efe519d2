#include "platform/web/progress_window.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

namespace platform {
namespace {

// Adwaita dims with opacity 0.55: #2e3436 on #f6f5f4 comes to 3.2:1.  At
// 0.75 the light theme gives 5.5:1, the dark one 6.7:1 and the
// high-contrast ones 6.2:1 and 7.4:1, and the line still reads as
// secondary to the file's name above it.
constexpr char style_sheet[] = R"css(
window.downloads-window .dim-label { opacity: 0.75; }
)css";

void install_style_sheet(Gtk::Window& window) {
  static const Glib::RefPtr<Gtk::CssProvider> provider = [&window] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(style_sheet);
    Gtk::StyleContext::add_provider_for_display(window.get_display(), css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return css;
  }();
}

}  // namespace

void make_accessible(Gtk::Window& window) {
  window.add_css_class("downloads-window");
  install_style_sheet(window);

  auto shortcuts = Gtk::ShortcutController::create();
  for (const char* keys : {"Escape", "<Control>w"})
    shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string(keys),
                                                  Gtk::NamedAction::create("window.close")));
  window.add_controller(shortcuts);
}

}  // namespace platform
