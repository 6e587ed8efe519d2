// How both windows look on other desktops: every text readable in GTK's
// light, dark and high-contrast themes, measured on the rendered pixels;
// the layout grown with the desktop's text scale; the focus visible on every
// control; the downloads window usable from the keyboard.
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/settings.h>
#include <gtkmm/textview.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <set>

#include "platform/web/download_row.h"
#include "platform/web/downloads.h"
#include "platform/web/failure_reasons.h"
#include "platform/web/progress_window.h"
#include "tests/support/main_loop.h"
#include "tests/support/rendered_pixels.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

namespace {

using test_support::Area;
using test_support::press_key;
using test_support::Rendering;
using test_support::spin_until;
using ui::Control;

void do_nothing(ui::MainWindow&) {}

constexpr double least_text_contrast = 4.5;

// Every label under `widget` that shows a text, captions of buttons and
// the window's title included.
void collect_labels(Gtk::Widget& widget, std::vector<Gtk::Label*>& labels) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget);
      label && label->get_mapped() && !label->get_text().empty())
    labels.push_back(label);
  for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling())
    collect_labels(*child, labels);
}

// The rows of the middle of a text area: a line of text and what is around
// it on both sides, without the empty rows above and below.
Area middle_line(Area area) { return {area.x, area.y + area.height / 2 - 5, area.width, 10}; }

// Restores the display's theme and text scale after each test.
class DesktopSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = Gtk::Settings::get_default();
    theme = settings->property_gtk_theme_name().get_value();
    prefer_dark = settings->property_gtk_application_prefer_dark_theme().get_value();
    xft_dpi = settings->property_gtk_xft_dpi().get_value();
  }
  void TearDown() override {
    settings->property_gtk_theme_name() = theme;
    settings->property_gtk_application_prefer_dark_theme() = prefer_dark;
    settings->property_gtk_xft_dpi() = xft_dpi;
    // Whatever the change set off runs before the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  void set_text_scale(double scale) {
    settings->property_gtk_xft_dpi() = static_cast<int>(std::lround(96 * 1024 * scale));
  }

  Glib::RefPtr<Gtk::Settings> settings;
  Glib::ustring theme;
  bool prefer_dark = false;
  int xft_dpi = -1;
};

struct Theme {
  const char* name;
  bool prefer_dark;
  bool dark;  // whether the window's background comes out dark
};

void PrintTo(const Theme& theme, std::ostream* os) {
  *os << theme.name << (theme.prefer_dark ? " (prefer dark)" : "");
}

class ThemesTest : public DesktopSettingsTest, public ::testing::WithParamInterface<Theme> {};

TEST_P(ThemesTest, EveryTextOfBothWindowsKeepsAContrastOfAtLeast4_5) {
  const Theme theme = GetParam();
  settings->property_gtk_theme_name() = theme.name;
  settings->property_gtk_application_prefer_dark_theme() = theme.prefer_dark;

  ui::MainWindow window(&do_nothing, &do_nothing);
  window.write_content(ui::EditBox::编辑框1,
                       "http://127.0.0.1:8765/s/a-share-page-long-enough-to-fill-the-first-box");
  // Long enough to wrap onto several lines of 编辑框2.
  window.write_content(ui::EditBox::编辑框2,
                       "http://127.0.0.1:8765/files/" + std::string(400, 'x'));
  ASSERT_TRUE(test_support::present_and_wait(window));

  auto& entry = dynamic_cast<Gtk::Entry&>(window.control(Control::编辑框1));
  auto& frame = window.control(Control::编辑框2);
  auto& text_view = dynamic_cast<Gtk::TextView&>(*frame.get_first_child());
  std::vector<std::pair<std::string, double>> measured;
  {
    const Rendering shown(window);
    const double background =
        test_support::relative_luminance(shown.background(shown.area_of(*window.get_child())));
    // A theme that did not load would leave the light one and pass unseen.
    if (theme.dark)
      ASSERT_LT(background, 0.1) << theme.name;
    else
      ASSERT_GT(background, 0.7) << theme.name;

    std::vector<Gtk::Label*> labels;
    collect_labels(window, labels);
    ASSERT_GE(labels.size(), 6u);  // title, three labels, two captions
    for (Gtk::Label* label : labels)
      measured.emplace_back(label->get_text(), shown.text_contrast(shown.area_of(*label)));
    measured.emplace_back(
        "编辑框1 text", shown.text_contrast(middle_line(shown.area_of(*entry.get_first_child()))));
    measured.emplace_back("编辑框2 text", shown.text_contrast(shown.area_of(text_view, 3)));
  }
  // Selected text, in each box while it has the focus.
  entry.select_region(0, -1);
  ASSERT_TRUE(test_support::wait_until_drawn(window));
  {
    const Rendering shown(window);
    measured.emplace_back(
        "编辑框1 selected",
        shown.text_contrast(middle_line(shown.area_of(*entry.get_first_child()))));
  }
  text_view.grab_focus();
  text_view.get_buffer()->select_range(text_view.get_buffer()->begin(),
                                       text_view.get_buffer()->end());
  ASSERT_TRUE(test_support::wait_until_drawn(window));
  {
    const Rendering shown(window);
    measured.emplace_back("编辑框2 selected", shown.text_contrast(shown.area_of(text_view, 3)));
  }

  // The downloads window, with a row in each state.
  Gtk::Window downloads;
  platform::make_accessible(downloads);
  Gtk::Box list(Gtk::Orientation::VERTICAL, 0);
  std::vector<std::unique_ptr<platform::DownloadRow>> rows;
  for (int i = 0; i < 4; ++i) {
    rows.push_back(std::make_unique<platform::DownloadRow>("file.bin", [] {}));
    list.append(*rows.back());
  }
  rows[0]->show_progress(1 << 20, 4 << 20, 1 << 19);
  rows[1]->show_saved("/home/user/Downloads/file.bin");
  rows[2]->show_failed("连接中断");
  rows[3]->show_cancelled();
  downloads.set_child(list);
  downloads.set_default_size(440, -1);
  ASSERT_TRUE(test_support::present_and_wait(downloads));
  {
    const Rendering shown(downloads);
    std::vector<Gtk::Label*> labels;
    collect_labels(downloads, labels);
    ASSERT_GE(labels.size(), 9u);  // title, and names and status lines
    for (Gtk::Label* label : labels)
      measured.emplace_back("下载: " + label->get_text(),
                            shown.text_contrast(shown.area_of(*label)));
  }

  double least = 21;
  for (const auto& [text, contrast] : measured) {
    EXPECT_GE(contrast, least_text_contrast) << theme.name << ": " << text;
    least = std::min(least, contrast);
  }
  std::cout << std::fixed << std::setprecision(2) << theme.name
            << (theme.prefer_dark ? " (prefer dark)" : "") << ": least " << least << ":1 of "
            << measured.size() << " texts\n";
  for (const auto& [text, contrast] : measured)
    std::cout << "  " << contrast << "  " << text << "\n";
}

INSTANTIATE_TEST_SUITE_P(GtkThemes, ThemesTest,
                         // GTK 4.8 draws its dark high-contrast theme for HighContrast
                         // with the dark preference (GTK_THEME=HighContrast:dark).
                         ::testing::Values(Theme{"Adwaita", false, false},
                                           Theme{"Adwaita-dark", false, true},
                                           Theme{"Adwaita", true, true},
                                           Theme{"HighContrast", false, false},
                                           Theme{"HighContrast", true, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + (info.param.prefer_dark ? "PreferDark" : "");
                         });

struct Designed {
  Control control;
  int left, top, width, height;
};

// The design's places, at 96 dpi.
constexpr Designed designed[] = {
    {Control::标签1, 8, 8, 72, 32},       {Control::编辑框1, 8, 40, 416, 32},
    {Control::标签2, 8, 80, 72, 32},      {Control::按钮1, 336, 80, 80, 24},
    {Control::编辑框2, 8, 112, 416, 112}, {Control::标签3, 16, 232, 256, 32},
    {Control::按钮2, 336, 232, 80, 32},   {Control::超文本浏览框1, 104, 288, 280, 24},
};

int at_scale(int pixels, double scale) { return static_cast<int>(std::lround(pixels * scale)); }

// Whether the window's layout is the design's at `scale`: every place, the
// window's size, every text unclipped, no two controls overlapping.
void expect_layout_at(ui::MainWindow& window, double scale) {
  SCOPED_TRACE("text scale " + std::to_string(scale));
  std::vector<Gdk::Rectangle> shown;
  for (const Designed& d : designed) {
    const Gtk::Allocation a = window.control(d.control).get_allocation();
    const int left = at_scale(d.left, scale), top = at_scale(d.top, scale);
    EXPECT_EQ((std::array{a.get_x(), a.get_y(), a.get_width(), a.get_height()}),
              (std::array{left, top, at_scale(d.left + d.width, scale) - left,
                          at_scale(d.top + d.height, scale) - top}))
        << "control " << static_cast<int>(d.control);
    if (d.control != Control::超文本浏览框1) shown.push_back(a);
  }
  for (std::size_t i = 0; i < shown.size(); ++i)
    for (std::size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_FALSE(shown[i].intersects(shown[j])) << "controls " << i << " and " << j << " overlap";

  int width = 0, height = 0;
  window.get_default_size(width, height);
  EXPECT_EQ(width, at_scale(435, scale));
  EXPECT_EQ(height, at_scale(312, scale));
  // The window's frame takes 10 pixels of the default size at every scale.
  EXPECT_EQ(window.get_width(), width - 10);
  EXPECT_EQ(window.get_height(), height - 10);
  // The client area shows everything down to 标签3 and 按钮2, not the view.
  const int client_height = window.get_child()->get_height();
  EXPECT_GE(client_height, at_scale(264, scale));
  EXPECT_LT(client_height, at_scale(288, scale));

  std::vector<Gtk::Label*> labels;
  collect_labels(*window.get_child(), labels);
  for (Gtk::Label* label : labels) {
    int min_width = 0, width_needed = 0, min_height = 0, height_needed = 0, ignored = 0;
    label->measure(Gtk::Orientation::HORIZONTAL, -1, min_width, width_needed, ignored, ignored);
    label->measure(Gtk::Orientation::VERTICAL, label->get_width(), min_height, height_needed,
                   ignored, ignored);
    EXPECT_LE(width_needed, label->get_width()) << label->get_text() << " is clipped";
    EXPECT_LE(height_needed, label->get_height()) << label->get_text() << " is clipped";
  }
}

// The height of a line of the window's type.
int line_height(ui::MainWindow& window) {
  auto& label = dynamic_cast<Gtk::Label&>(window.control(Control::标签1));
  int width = 0, height = 0;
  label.get_layout()->get_pixel_size(width, height);
  return height;
}

using TextScaleTest = DesktopSettingsTest;

TEST_F(TextScaleTest, TheWholeLayoutGrowsWithTheDesktopsTextScale) {
  int line_at_design = 0;
  for (const double scale : {1.0, 1.25, 1.5}) {
    set_text_scale(scale);
    ui::MainWindow window(&do_nothing, &do_nothing);
    ASSERT_TRUE(test_support::present_and_wait(window));
    expect_layout_at(window, scale);
    if (scale == 1.0)
      line_at_design = line_height(window);
    else
      EXPECT_NEAR(line_height(window), line_at_design * scale, 2.0) << "type at " << scale;
  }
}

TEST_F(TextScaleTest, FollowsAChangeWhileOpenAndNeverShrinksBelowTheDesign) {
  set_text_scale(1.0);
  ui::MainWindow window(&do_nothing, &do_nothing);
  ASSERT_TRUE(test_support::present_and_wait(window));
  const int line_at_design = line_height(window);

  set_text_scale(1.5);
  ASSERT_TRUE(spin_until([&] { return window.get_width() == at_scale(435, 1.5) - 10; }));
  ASSERT_TRUE(test_support::wait_until_drawn(window));
  expect_layout_at(window, 1.5);
  EXPECT_NEAR(line_height(window), line_at_design * 1.5, 2.0);

  // 72 dpi asks for smaller text than the layout was made for.
  set_text_scale(0.75);
  ASSERT_TRUE(spin_until([&] { return window.get_width() == 425; }));
  ASSERT_TRUE(test_support::wait_until_drawn(window));
  expect_layout_at(window, 1.0);
  EXPECT_EQ(line_height(window), line_at_design);
}

// Whether `widget` or a widget inside it has the focus of its window.
bool holds_focus(Gtk::Window& window, Gtk::Widget& widget) {
  const Gtk::Widget* focus = window.get_focus();
  return focus && (focus == &widget || focus->is_ancestor(widget));
}

// Every status line of the downloads window is read whole at the window's
// default width, at the usual text size and at 1.5 times it: a line that
// does not fit wraps, it is never cut with "…", and the rows never make the
// window wider.
TEST_F(TextScaleTest, TheDownloadsRowsStatusLinesAreNeverCut) {
  int default_width = 0, ignored = 0;
  {
    download::DownloadList list;
    platform::Downloads downloads(list, [] { return nullptr; });
    downloads.progress_window().get_default_size(default_width, ignored);
  }
  ASSERT_GT(default_width, 0);
  GError* unresolved = g_error_new_literal(G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "x");
  const std::string no_such_host = platform::reason_for_error(unresolved);
  g_error_free(unresolved);

  for (const double scale : {1.0, 1.5}) {
    SCOPED_TRACE("text scale " + std::to_string(scale));
    set_text_scale(scale);
    Gtk::Window window;
    platform::make_accessible(window);
    window.set_default_size(default_width, -1);
    Gtk::Box list(Gtk::Orientation::VERTICAL, 0);
    std::vector<std::unique_ptr<platform::DownloadRow>> rows;
    const auto row = [&] {
      rows.push_back(
          std::make_unique<platform::DownloadRow>("a-rather-long-file-name-2026.zip", [] {}));
      list.append(*rows.back());
      return rows.back().get();
    };
    // The longest amounts g_format_size gives, and the longest reasons.
    const std::uint64_t large = 1023ull * 1024 * 1024 - 1;
    row()->show_progress(large, large, static_cast<double>(large));
    auto* started_over = row();
    started_over->set_note("服务器不支持续传，已从头重新下载");
    started_over->show_progress(large, large, static_cast<double>(large));
    auto* retrying = row();
    retrying->show_progress(large / 2, large, 1e6);
    retrying->show_retrying("连接中断，只收到 511.9 MiB，共 1023.0 MiB", 5, 5, 16);
    row()->show_failed(platform::reason_for_http_status(404));
    row()->show_saved("/home/user/Downloads/一个名字很长的文件夹/another-folder/report-final.zip");
    row()->show_not_opened(no_such_host);
    auto* page = row();
    page->show_web_page([] {}, [] {});
    page->show_page_left("网页占用处理器过久，已停止");
    window.set_child(list);
    ASSERT_TRUE(test_support::present_and_wait(window));
    ASSERT_TRUE(test_support::wait_until_drawn(window));

    EXPECT_EQ(window.get_width(), default_width);
    std::vector<Gtk::Label*> labels;
    collect_labels(list, labels);
    int status_lines = 0;
    for (Gtk::Label* label : labels) {
      if (!label->has_css_class("dim-label")) continue;
      ++status_lines;
      SCOPED_TRACE(label->get_text());
      EXPECT_FALSE(label->get_layout()->is_ellipsized());
      int min_height = 0, natural_height = 0;
      label->measure(Gtk::Orientation::VERTICAL, label->get_width(), min_height, natural_height,
                     ignored, ignored);
      EXPECT_LE(natural_height, label->get_height()) << "a line is hidden";
      double x = 0, y = 0;
      ASSERT_TRUE(label->translate_coordinates(window, 0, 0, x, y));
      EXPECT_LE(x + label->get_width(), window.get_width()) << "it runs out of the window";
    }
    EXPECT_EQ(status_lines, 7);
  }
}

TEST(Focus, EveryControlInSightShowsARingWhileItHasTheFocus) {
  ui::MainWindow window(&do_nothing, &do_nothing);
  ASSERT_TRUE(test_support::present_and_wait(window));
  // One rendering with the focus on each control in turn, reached by Tab
  // from 编辑框1 as a keyboard user reaches them.  The web view, in the cycle
  // between 按钮1 and 按钮2, lies outside the window and is never seen.  Each
  // rendering is taken once a frame has been drawn with the focus where it
  // is: the ring's style is worked out for that frame.
  const Control in_sight[] = {Control::编辑框1, Control::编辑框2, Control::按钮1, Control::按钮2};
  std::vector<std::unique_ptr<Rendering>> focused_on;
  for (const Control control : in_sight) {
    for (int presses = 0; !holds_focus(window, window.control(control)); ++presses) {
      ASSERT_LT(presses, 5) << "Tab does not reach control " << static_cast<int>(control);
      press_key("Tab");
    }
    ASSERT_TRUE(test_support::wait_until_drawn(window));
    focused_on.push_back(std::make_unique<Rendering>(window));
  }
  // A ring: most of the control's edge changes when it gains the focus, and
  // nothing else would change that much of it (a caret is one short line).
  // Adwaita draws the ring up to 6 pixels inside a button's edge (4 to 6 for
  // 按钮2, once its transition is over).
  for (std::size_t with = 0; with < std::size(in_sight); ++with) {
    Gtk::Widget& control = window.control(in_sight[with]);
    const std::size_t without = (with + 1) % std::size(in_sight);
    const Area area = focused_on[with]->area_of(control);
    const int perimeter = 2 * (area.width + area.height);
    EXPECT_GE(focused_on[with]->changed_on_edge(*focused_on[without], area, 6), perimeter / 2)
        << "control " << static_cast<int>(in_sight[with]) << " shows no focus";
  }
}

TEST(DownloadsWindow, EscAndCtrlWCloseIt) {
  ui::MainWindow main_window(&do_nothing, &do_nothing);
  {
    download::DownloadList list;
    platform::Downloads downloads(list, [&] { return &main_window; });
    Gtk::Window& window = downloads.progress_window();
    for (const auto& [key, modifiers] : {std::pair{"Escape", ""}, {"w", "Control"}}) {
      ASSERT_TRUE(test_support::present_and_wait(window)) << key;
      press_key(key, modifiers);
      EXPECT_TRUE(spin_until([&] { return !window.get_visible(); }))
          << modifiers << "+" << key << " left it open";
    }
    // The main window stays: Esc there does nothing.
    ASSERT_TRUE(test_support::present_and_wait(main_window));
    press_key("Escape");
    EXPECT_TRUE(main_window.get_visible());
  }
}

// It draws in software: a window that draws with OpenGL has a context of its
// own, which costs about 10 MiB for as long as the program runs where
// OpenGL itself runs in software.  Other windows keep GTK's own choice.
TEST(DownloadsWindow, DrawsWithTheSoftwareRenderer) {
  ui::MainWindow main_window(&do_nothing, &do_nothing);
  download::DownloadList list;
  platform::Downloads downloads(list, [&] { return &main_window; });
  Gtk::Window& window = downloads.progress_window();
  ASSERT_TRUE(test_support::present_and_wait(window));
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
  ASSERT_NE(renderer, nullptr);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(renderer), "GskCairoRenderer");
  EXPECT_EQ(g_object_get_data(G_OBJECT(window.get_display()->gobj()), "gsk-renderer"), nullptr);
}

TEST(DownloadsWindow, ItsRowsAreReachedAndUsedByKeyboard) {
  Gtk::Window window;
  platform::make_accessible(window);
  Gtk::Box list(Gtk::Orientation::VERTICAL, 0);
  std::vector<int> cancelled;
  std::vector<std::unique_ptr<platform::DownloadRow>> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(std::make_unique<platform::DownloadRow>(
        "file" + std::to_string(i) + ".bin", [&cancelled, i] { cancelled.push_back(i); }));
    list.append(*rows.back());
  }
  window.set_child(list);
  ASSERT_TRUE(test_support::present_and_wait(window));

  // Tab goes round every row's button.
  std::set<int> reached;
  for (int step = 0; step < 6; ++step) {
    for (int i = 0; i < 3; ++i)
      if (holds_focus(window, *rows[static_cast<std::size_t>(i)])) reached.insert(i);
    press_key("Tab");
  }
  EXPECT_EQ(reached, (std::set<int>{0, 1, 2}));

  // Space on the second row's button cancels that download, and only it.
  for (int presses = 0; !holds_focus(window, *rows[1]); ++presses) {
    ASSERT_LT(presses, 6) << "Tab does not reach the second row";
    press_key("Tab");
  }
  press_key("space");
  EXPECT_EQ(cancelled, std::vector<int>{1});
}

}  // namespace
