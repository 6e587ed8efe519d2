#include "ui/main_window.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/stylecontext.h>

#include <string>

#include "platform/gtk/busy_state.h"
#include "platform/gtk/text_box.h"
#include "platform/gtk/text_scale.h"
#include "platform/gtk/window_placement.h"
#include "platform/http/http_fetch.h"
#include "platform/text.h"

namespace ui {
namespace {

// The window, caption and frame included.
constexpr int outer_width = 435;
constexpr int outer_height = 312;

// Places relative to the top-left corner of the client area, as designed.
//                                         left  top  width  height
constexpr platform::Rect place_标签1{8, 8, 72, 32};
constexpr platform::Rect place_编辑框1{8, 40, 416, 32};
constexpr platform::Rect place_标签2{8, 80, 72, 32};
constexpr platform::Rect place_按钮1{336, 80, 80, 24};
constexpr platform::Rect place_编辑框2{8, 112, 416, 112};
constexpr platform::Rect place_标签3{16, 232, 256, 32};
constexpr platform::Rect place_按钮2{336, 232, 80, 32};
// Below the bottom of the client area: it exists and takes the focus, but is
// never seen.
constexpr platform::Rect place_超文本浏览框1{104, 288, 280, 24};

constexpr char title[] = "Valdrune—Skellorn专版";
constexpr char text_标签1[] = "网页地址：";
constexpr char text_标签2[] = "解析地址：";
constexpr char text_按钮1[] = "解析";
constexpr char text_标签3[] = "原理：利用某网站接口解析出真实的下载地址。";
constexpr char text_按钮2[] = "下载";

// GTK's themes give controls minimum sizes and paddings made for larger
// layouts; these rules let every control take exactly its rectangle, in the
// 12 px (9 pt) type that the layout was designed for, grown by the desktop's
// text scale.  Text and boxes take the theme's colours for text and its
// content background: black on white in the light theme, as designed, and
// readable in dark and high-contrast themes, where fixed black on white
// would glare or vanish.  编辑框2 shows the focus ring the theme gives to
// single-line boxes, which a text view inside a frame does not get.
//
// Lengths in the sheet are written <n>px, n pixels of the design, and
// scaled before the sheet is loaded.
constexpr char style_sheet_template[] = R"css(
window.main-window headerbar { min-height: <26>px; padding: 0 <4>px; }
window.main-window headerbar .title { font-size: <12>px; }
window.main-window headerbar windowcontrols button { min-height: <18>px; min-width: <18>px; padding: 0; }
window.main-window headerbar windowcontrols button image { padding: <1>px; }
.client-area { font-size: <12>px; }
.client-area label { color: @theme_text_color; }
.client-area button { min-height: 0; min-width: 0; padding: 0 <4>px; }
.client-area entry { min-height: 0; padding: 0 <4>px; color: @theme_text_color; background-color: @theme_base_color; }
.client-area scrolledwindow.edit-box { background-color: @theme_base_color; }
.client-area scrolledwindow.edit-box textview,
.client-area scrolledwindow.edit-box textview text { color: @theme_text_color; background-color: @theme_base_color; }
.client-area scrolledwindow.edit-box:focus-within {
  outline: 2px solid alpha(@theme_selected_bg_color, 0.5); outline-offset: -2px;
}
.client-area entry:not(:focus-within) selection,
.client-area textview:not(:focus-within) text selection {
  background-color: transparent; color: inherit;
}
.client-area label:disabled,
.client-area entry:disabled,
.client-area scrolledwindow.edit-box textview:disabled,
.client-area scrolledwindow.edit-box textview text:disabled { color: alpha(@theme_text_color, 0.45); }
)css";

std::string style_sheet(double scale) {
  std::string sheet;
  const std::string_view source = style_sheet_template;
  std::size_t from = 0;
  for (std::size_t open; (open = source.find('<', from)) != std::string_view::npos;) {
    const std::size_t close = source.find('>', open);
    sheet += source.substr(from, open - from);
    sheet += std::to_string(
        platform::scaled(std::stoi(std::string(source.substr(open + 1, close - open - 1))), scale));
    from = close + 1;
  }
  sheet += source.substr(from);
  return sheet;
}

// One style sheet for the display, rewritten when the text scale changes.
void install_style_sheet(Gtk::Window& window, double scale) {
  static const Glib::RefPtr<Gtk::CssProvider> provider = [&window] {
    auto css = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_display(window.get_display(), css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return css;
  }();
  static double loaded_scale = 0;
  if (scale == loaded_scale) return;
  provider->load_from_data(style_sheet(scale));
  loaded_scale = scale;
}

void set_up_label(Gtk::Label& label, const char* text) {
  label.set_text(text);
  label.set_xalign(0.0f);
  label.set_yalign(0.5f);
  label.set_single_line_mode(true);
}

}  // namespace

MainWindow::MainWindow(Command on_resolve_clicked, Command on_download_clicked, Query query_address,
                       download::DownloadList* downloads)
    : m_超文本浏览框1(downloads), m_client_area(0, 0) {
  if (query_address) m_超文本浏览框1.download_list().set_link_query(query_address);
  set_title(title);
  set_resizable(false);
  add_css_class("main-window");
  // Every size and place grows with the desktop's text; centred when it
  // appears, at the size it has then; it has no stored position.
  const double scale = platform::desktop_text_scale(*this);
  apply_scale(scale);
  platform::center_on_primary_monitor(*this, platform::scaled(outer_width, scale),
                                      platform::scaled(outer_height, scale));
  platform::watch_desktop_text_scale(*this, [this](double changed) { apply_scale(changed); });

  // Caption with the title, a minimize box and a close box; a window that
  // cannot be resized has no maximize box.
  m_titlebar.set_decoration_layout(":minimize,close");
  set_titlebar(m_titlebar);

  // The window holds one surface, and the surface holds every control at
  // its place.  编辑框2 is a text view inside a frame that scrolls it with
  // the caret and shows no scroll bars.
  set_up_label(m_标签1, text_标签1);
  set_up_label(m_标签2, text_标签2);
  set_up_label(m_标签3, text_标签3);
  m_按钮1.set_label(text_按钮1);
  m_按钮2.set_label(text_按钮2);
  for (Gtk::Button* button : {&m_按钮1, &m_按钮2}) {
    // The caption may wrap onto several lines, centred both ways.
    auto* caption = dynamic_cast<Gtk::Label*>(button->get_child());
    caption->set_wrap(true);
    caption->set_justify(Gtk::Justification::CENTER);
  }
  platform::wrap_without_stalls(m_编辑框2);
  m_编辑框2.set_accepts_tab(false);
  m_编辑框2.set_left_margin(2);
  m_编辑框2.set_right_margin(2);
  m_编辑框2_frame.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::EXTERNAL);
  m_编辑框2_frame.set_has_frame(true);
  m_编辑框2_frame.add_css_class("edit-box");
  m_编辑框2_frame.set_child(m_编辑框2);

  m_client_area.add_css_class("client-area");
  m_client_area.put(m_标签1, place_标签1);
  m_client_area.put(m_编辑框1, place_编辑框1);
  m_client_area.put(m_标签2, place_标签2);
  m_client_area.put(m_按钮1, place_按钮1);
  m_client_area.put(m_编辑框2_frame, place_编辑框2);
  m_client_area.put(m_标签3, place_标签3);
  m_client_area.put(m_按钮2, place_按钮2);
  m_client_area.put(m_超文本浏览框1, place_超文本浏览框1);
  m_client_area.set_focus_cycle({&m_编辑框1, &m_编辑框2, &m_按钮1, &m_超文本浏览框1, &m_按钮2});
  set_child(m_client_area);
  set_focus(m_编辑框1);

  // Screen readers name each box by the label before it.
  for (auto [label, box] :
       {std::pair<Gtk::Label*, Gtk::Widget*>{&m_标签1, &m_编辑框1}, {&m_标签2, &m_编辑框2}})
    gtk_accessible_update_relation(GTK_ACCESSIBLE(box->gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                   label->gobj(), nullptr, -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(m_超文本浏览框1.gobj()),
                                 GTK_ACCESSIBLE_PROPERTY_LABEL, "网页视图", -1);

  // Alt+F4 closes the window also where no window manager provides it.
  auto shortcuts = Gtk::ShortcutController::create();
  shortcuts->add_shortcut(Gtk::Shortcut::create(Gtk::ShortcutTrigger::parse_string("<Alt>F4"),
                                                Gtk::NamedAction::create("window.close")));
  add_controller(shortcuts);

  // The resolve waits for the resolver in a loop of its own: meanwhile the
  // window keeps drawing but its controls take no input, and a close ends
  // the wait and closes the window once the command has returned.
  m_按钮1.signal_clicked().connect([this, on_resolve_clicked] {
    // 下载 almost always follows a resolve: the web engine starts loading
    // now, beside the wait for the resolver, so that the first 下载 finds it
    // ready.  A run without a resolve never loads it.
    m_超文本浏览框1.prepare_engine();
    bool close_requested = false;
    {
      const platform::BusyState busy(*this, m_client_area, &platform::cancel_fetch);
      on_resolve_clicked(*this);
      close_requested = busy.close_requested();
    }
    if (close_requested) close();
  });
  m_按钮2.signal_clicked().connect([this, on_download_clicked] { on_download_clicked(*this); });
}

void MainWindow::apply_scale(double scale) {
  install_style_sheet(*this, scale);
  m_client_area.set_scale(scale);
  // GTK sizes a window by its default size only when it first appears, and
  // a window the user cannot resize keeps the size it has: while it is
  // shown, it takes the new size through a moment of being resizable.
  const bool shown = get_mapped();
  if (shown) set_resizable(true);
  set_default_size(platform::scaled(outer_width, scale), platform::scaled(outer_height, scale));
  if (shown) set_resizable(false);
}

std::string MainWindow::read_content(EditBox box) const {
  if (box == EditBox::编辑框1) return m_编辑框1.get_text();
  return m_编辑框2.get_buffer()->get_text();
}

void MainWindow::write_content(EditBox box, std::string_view text) {
  const std::string shown = platform::to_utf8(text);
  if (box == EditBox::编辑框1) {
    m_编辑框1.set_text(shown);
    return;
  }
  // The resolve command is the only writer of 编辑框2, and 编辑框1 cannot
  // change while it waits for the answer.
  m_answer = text;
  m_answer_share_page = m_编辑框1.get_text();
  platform::replace_text(m_编辑框2, shown);
}

void MainWindow::navigate(std::string_view address) {
  const bool resolved = !address.empty() && address == m_answer;
  m_超文本浏览框1.navigate(address, resolved ? std::string_view(m_answer_share_page) : "");
}

Gtk::Widget& MainWindow::control(Control which) {
  switch (which) {
    case Control::标签1:
      return m_标签1;
    case Control::编辑框1:
      return m_编辑框1;
    case Control::标签2:
      return m_标签2;
    case Control::按钮1:
      return m_按钮1;
    case Control::编辑框2:
      return m_编辑框2_frame;
    case Control::标签3:
      return m_标签3;
    case Control::按钮2:
      return m_按钮2;
    case Control::超文本浏览框1:
      return m_超文本浏览框1;
  }
  return m_client_area;  // not reached: every control is named above
}

}  // namespace ui
