#include "platform/gtk/text_box.h"

#include <gtkmm/textview.h>

namespace platform {

bool has_long_unbroken_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? 0 : run + 1;
    if (run > max_word_wrapped_run) return true;
  }
  return false;
}

void wrap_without_stalls(Gtk::TextView& view) {
  // Pango marks a break inside a word with a hyphen; in an address that
  // would read as part of it.
  const Glib::RefPtr<Gtk::TextTag> no_hyphens = view.get_buffer()->create_tag();
  no_hyphens->property_insert_hyphens() = false;

  auto fit = [&view, no_hyphens] {
    const Glib::RefPtr<Gtk::TextBuffer> buffer = view.get_buffer();
    buffer->apply_tag(no_hyphens, buffer->begin(), buffer->end());
    view.set_wrap_mode(has_long_unbroken_run(buffer->get_text().raw()) ? Gtk::WrapMode::CHAR
                                                                       : Gtk::WrapMode::WORD_CHAR);
  };
  fit();
  // Text written by the program and text the user types or pastes alike.
  // The handler goes when the view goes.
  view.get_buffer()->signal_changed().connect(sigc::track_obj(fit, view));
}

void replace_text(Gtk::TextView& view, const std::string& utf8) {
  view.get_buffer()->set_text(utf8);
  Gdk::Rectangle first_character;
  view.get_iter_location(view.get_buffer()->begin(), first_character);
}

}  // namespace platform
