// The small window that shows a row per download, newest last.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <functional>

namespace platform {

// It grows with its rows up to about eight, then scrolls, and follows the
// newest row until the user scrolls away from it.  It stands beside the
// program's main window rather than over it, and appearing never takes the
// focus from where the user is typing.
class DownloadsWindow : public Gtk::Window {
 public:
  // `main` gives the window to stand beside, when there is one.
  explicit DownloadsWindow(std::function<Gtk::Window*()> main);

  // Adds `row` at the end and shows the window if it is hidden.
  void add_row(Gtk::Widget& row);
  // Takes `row` out of the list, which lets go of it.
  void remove_row(Gtk::Widget& row);
  // Makes room for rows that have grown (a failed row takes more lines and
  // its buttons), up to the height from which the list scrolls.
  void fit_rows();
  // The first row, the oldest; the others follow as its siblings.
  const Gtk::Widget* first_row() const { return m_list.get_first_child(); }

 protected:
  void on_realize() override;

 private:
  void follow_next_frame();
  void follow_newest();

  Gtk::HeaderBar m_titlebar;
  Gtk::ScrolledWindow m_scroller;
  Gtk::Box m_list;
  Gtk::Widget* m_newest = nullptr;
  bool m_follow = false;          // the list keeps its newest row in sight
  bool m_follow_pending = false;  // a frame will scroll to the newest row
  bool m_scrolling = false;       // the list is being scrolled by follow_newest()
  double m_upper = 0;             // the scrolled range, as last seen
  double m_page_size = 0;
};

}  // namespace platform
