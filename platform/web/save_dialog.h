// The desktop's save dialog, asked where a download goes.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>

#include <string>
#include <vector>

#include "platform/web/web_engine.h"

namespace platform {

// The dialogs that are open now; each answers once and is then let go.
class SaveDialogs {
 public:
  SaveDialogs() = default;
  SaveDialogs(const SaveDialogs&) = delete;
  SaveDialogs& operator=(const SaveDialogs&) = delete;
  // Hides the dialogs still open; their answers never come.
  ~SaveDialogs();

  // Opens the desktop's save dialog (through the portal where there is
  // one) on the user's Downloads folder with `file_name` proposed, modal to
  // `parent`.  GTK asks before it lets the user pick a file that exists.
  void ask(Gtk::Window* parent, const std::string& file_name, DestinationAnswer answer);
  bool any_open() const { return !m_open.empty(); }

 private:
  std::vector<Glib::RefPtr<Gtk::FileChooserNative>> m_open;
};

// Makes and drops one save dialog that is never shown, so that the first
// dialog shown finds the toolkit's file chooser ready: its classes and
// their templates.
void prepare_save_dialog();

// The user's Downloads folder: where the desktop's settings say, else
// ~/Downloads if it exists, else the home folder.
std::string downloads_folder();

}  // namespace platform
