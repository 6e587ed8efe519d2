// What the downloads tell the desktop session: that logging out or
// suspending now would stop them, and that one has ended unseen.
#pragma once

#include <functional>
#include <string>

#include "platform/web/web_engine.h"

typedef struct _GtkApplication GtkApplication;

namespace platform {

class DownloadDesktopSession {
 public:
  // `parent` gives the program's main window; `own_windows_active` says
  // whether a window of the downloads' own (their window, a question) has
  // the focus.
  DownloadDesktopSession(std::function<Gtk::Window*()> parent,
                         std::function<bool()> own_windows_active);
  DownloadDesktopSession(const DownloadDesktopSession&) = delete;
  DownloadDesktopSession& operator=(const DownloadDesktopSession&) = delete;
  // Lets the session log out and suspend again.
  ~DownloadDesktopSession();

  // Replaces what is told to the desktop; empty members keep the session's
  // own: gtk_application_inhibit() and a GNotification.
  void replace(const DownloadDesktop& desktop);

  // While downloads run, the session is asked not to log out or suspend.
  void set_busy(bool busy);
  // A download that ended while none of the program's windows has the focus
  // is told by a notification; activating it opens the file's folder.
  void tell_ended(const std::string& destination, bool saved, const std::string& reason);

 private:
  void inhibit(bool busy, const std::string& reason);
  bool program_has_focus() const;

  std::function<Gtk::Window*()> m_parent;
  std::function<bool()> m_own_windows_active;
  DownloadDesktop m_desktop;
  bool m_busy = false;
  unsigned m_inhibit_cookie = 0;
  GtkApplication* m_inhibited_application = nullptr;  // a reference while inhibited
};

}  // namespace platform
