#include "platform/web/downloads_window.h"

#include <gtkmm/adjustment.h>

#include <algorithm>

#include "platform/gtk/window_placement.h"
#include "platform/web/progress_window.h"

namespace platform {
namespace {

// The window grows with its rows up to this height, then scrolls.
constexpr int max_rows_height = 420;
constexpr int default_width = 440;

}  // namespace

DownloadsWindow::DownloadsWindow(std::function<Gtk::Window*()> main)
    : m_list(Gtk::Orientation::VERTICAL, 0) {
  set_title("下载");
  set_titlebar(m_titlebar);
  set_default_size(default_width, -1);
  set_hide_on_close(true);
  make_accessible(*this);
  place_beside(*this, std::move(main));

  m_scroller.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  m_scroller.set_propagate_natural_height(true);
  m_scroller.set_max_content_height(max_rows_height);
  m_scroller.set_child(m_list);
  set_child(m_scroller);

  // A new row reaches its height only once it is laid out, and its status
  // line may wrap then: the list follows its end whenever the scrolled
  // range changes, until the user scrolls away from it.  The range changes
  // while GTK lays the list out, when a new scroll position would only take
  // effect with the next layout (one row late): the scroll waits for the
  // next frame.
  const auto adjustment = m_scroller.get_vadjustment();
  adjustment->signal_changed().connect([this] { follow_next_frame(); });
  // Only the user scrolls away: a value that moves while the range stays
  // as it was.  GTK also moves it itself when the range changes under it.
  adjustment->signal_value_changed().connect([this, adjustment] {
    const bool range_changed =
        adjustment->get_upper() != m_upper || adjustment->get_page_size() != m_page_size;
    m_upper = adjustment->get_upper();
    m_page_size = adjustment->get_page_size();
    if (!m_scrolling && !range_changed &&
        adjustment->get_value() < adjustment->get_upper() - adjustment->get_page_size() - 1)
      m_follow = false;
  });
}

// The window draws with GTK's software renderer (cairo) rather than with
// OpenGL.  Each window that draws with OpenGL has a context of its own, and
// where OpenGL itself runs in software (Mesa's llvmpipe, as on machines
// without a graphics card) each context compiles its own shaders: about
// 10 MiB for this window, kept for as long as the program runs, even after
// the window is closed.  Rows of text and bars gain nothing from OpenGL.
// GTK picks a window's renderer when the window is realized, from the
// display's "gsk-renderer" (before GSK_RENDERER and its own choice); a GTK
// without that lookup simply draws the window as any other.
void DownloadsWindow::on_realize() {
  GObject* display = G_OBJECT(get_display()->gobj());
  g_object_set_data(display, "gsk-renderer", const_cast<char*>("cairo"));
  Gtk::Window::on_realize();
  g_object_set_data(display, "gsk-renderer", nullptr);
}

void DownloadsWindow::add_row(Gtk::Widget& row) {
  m_list.append(row);
  m_newest = &row;
  fit_rows();
  m_follow = true;
  // Shown, not presented: presenting would take the focus.
  if (!get_visible()) set_visible(true);
  follow_next_frame();
}

void DownloadsWindow::remove_row(Gtk::Widget& row) {
  if (m_newest == &row) m_newest = row.get_prev_sibling();
  m_list.remove(row);
}

void DownloadsWindow::fit_rows() {
  // A scrolled window keeps the height it was first given; asking for the
  // rows' natural height, up to the limit, makes the window grow with them.
  int minimum = 0, natural = 0, ignored = 0;
  const int width = m_scroller.get_width() > 0 ? m_scroller.get_width() : default_width;
  m_list.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, ignored, ignored);
  const int height = std::min(natural, max_rows_height);
  if (height > m_scroller.get_min_content_height()) m_scroller.set_min_content_height(height);
}

void DownloadsWindow::follow_next_frame() {
  if (m_follow_pending) return;
  m_follow_pending = true;
  // Tick callbacks run at the start of a frame, before its layout.
  m_scroller.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    m_follow_pending = false;
    follow_newest();
    return false;
  });
}

void DownloadsWindow::follow_newest() {
  if (!m_follow || !m_newest || m_newest->get_height() == 0) return;
  const auto adjustment = m_scroller.get_vadjustment();
  // The newest row's bottom, in the list's coordinates, which are the
  // adjustment's.
  double x = 0, bottom = 0;
  if (!m_newest->translate_coordinates(m_list, 0, m_newest->get_height(), x, bottom)) return;
  const double end = std::max(bottom, adjustment->get_upper());
  m_upper = adjustment->get_upper();
  m_page_size = adjustment->get_page_size();
  m_scrolling = true;
  adjustment->set_value(std::max(0.0, end - adjustment->get_page_size()));
  m_scrolling = false;
}

}  // namespace platform
