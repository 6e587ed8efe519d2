// The embedded web view, as a gtkmm widget.
#pragma once

#include <gtkmm/widget.h>
#include <sigc++/signal.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/downloads.h"

namespace platform {

// A WebKit web view in a session of its own that keeps nothing on disk: no
// cache, cookies, history or local storage outlive the run.  It loads nothing
// until navigate() is called; the engine shows its own dialogs and prompts.
// An answer it cannot show, or one sent as an attachment, becomes a download
// (see Downloads); it uses the desktop's proxy settings.
class BrowserView : public Gtk::Widget {
 public:
  BrowserView();
  BrowserView(const BrowserView&) = delete;
  BrowserView& operator=(const BrowserView&) = delete;
  ~BrowserView() override;

  // Asks the view to load `address`, with no extra headers and no post data.
  // The address goes to WebKit as UTF-8 and otherwise unchanged; the view
  // reports failures through its own pages and dialogs, not to the caller.
  void navigate(std::string_view address);

  // Emitted with the address of every navigation request, as WebKit receives it.
  sigc::signal<void(const std::string&)>& signal_navigation_requested() {
    return m_navigation_requested;
  }

  // The address the view shows or is loading, empty before the first load.
  std::string current_address() const;

  // The files the view is saving.
  Downloads& downloads() { return *m_downloads; }

 protected:
  bool grab_focus_vfunc() override;

 private:
  GtkWidget* m_view;  // the WebKitWebView, our only child
  sigc::signal<void(const std::string&)> m_navigation_requested;
  std::unique_ptr<Downloads> m_downloads;
};

}  // namespace platform
