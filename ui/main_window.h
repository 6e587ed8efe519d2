// The program's only window: two edit boxes, two buttons, three labels and a
// web view, laid out in pixels.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <string>
#include <string_view>

#include "platform/gtk/fixed_surface.h"
#include "platform/web/browser_view.h"

namespace ui {

// The window's controls, by the names of its description.
enum class Control { 标签1, 编辑框1, 标签2, 按钮1, 编辑框2, 标签3, 按钮2, 超文本浏览框1 };

// The controls whose content the commands read and write.
enum class EditBox { 编辑框1, 编辑框2 };

class MainWindow : public Gtk::Window {
 public:
  // What a button runs; it is handed the window whose button was clicked.
  using Command = void (*)(MainWindow&);
  // The resolver's query for a share page's address.
  using Query = std::string (*)(std::string_view page);

  // Builds the window with its controls; the two commands are bound to the
  // clicks of 按钮1 and 按钮2, and nothing else runs program code.  With
  // `query_address`, a download whose link expires asks the resolver for
  // a fresh one with the same query as the resolve.  超文本浏览框1 shows the
  // downloads of `downloads`, which outlives the window; without it, a list
  // of the window's own that keeps no record (see BrowserView).
  MainWindow(Command on_resolve_clicked, Command on_download_clicked, Query query_address = nullptr,
             download::DownloadList* downloads = nullptr);

  // A copy of the box's whole content.
  std::string read_content(EditBox box) const;
  // Replaces the box's whole content.  Bytes that are not valid UTF-8 show as
  // U+FFFD; the caller's text is not changed.  An answer written into
  // 编辑框2 is noted with the share page that 编辑框1 holds meanwhile.
  void write_content(EditBox box, std::string_view text);
  // Asks 超文本浏览框1 to load `address`.  When it is the answer last
  // written into 编辑框2, the download it starts keeps the share page that
  // answer was resolved from.
  void navigate(std::string_view address);

  Gtk::Widget& control(Control which);
  platform::BrowserView& browser_view() { return m_超文本浏览框1; }

 private:
  // Sizes the window, its places and its type for the desktop's text scale
  // (1 as designed).
  void apply_scale(double scale);

  Gtk::HeaderBar m_titlebar;
  Gtk::Label m_标签1;
  Gtk::Entry m_编辑框1;
  Gtk::Label m_标签2;
  Gtk::Button m_按钮1;
  Gtk::ScrolledWindow m_编辑框2_frame;  // border and caret scrolling of 编辑框2
  Gtk::TextView m_编辑框2;
  Gtk::Label m_标签3;
  Gtk::Button m_按钮2;
  platform::BrowserView m_超文本浏览框1;
  // The answer last written into 编辑框2, as written, and what 编辑框1 held
  // then: the share page it was resolved from.
  std::string m_answer;
  std::string m_answer_share_page;
  // Declared last so that it goes first and lets go of the controls above.
  platform::FixedSurface m_client_area;
};

}  // namespace ui
