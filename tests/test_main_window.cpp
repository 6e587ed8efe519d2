// The main window under a real display: where its controls are, what they
// say, and how the keyboard moves through them.
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrollbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <fstream>

#include "platform/gtk/text_box.h"
#include "platform/gtk/window_placement.h"
#include "tests/support/main_loop.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

namespace {

using test_support::press_key;
using test_support::spin_until;
using ui::Control;

// Both callbacks the window is built with point to count_click, so this counter shows whether
// either fired. SetUp sets it back to zero for each test.
int clicks = 0;
void count_click(ui::MainWindow&) { ++clicks; }

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clicks = 0;
    // Each test gets a new window, and the window must be presented before the test goes on.
    // Allocations, focus and key presses are only meaningful once it is on screen.
    window = std::make_unique<ui::MainWindow>(&count_click, &count_click);
    ASSERT_TRUE(test_support::present_and_wait(*window));
  }
  void TearDown() override { window.reset(); }

  // Focus may rest on a child rather than on the control itself, such as the text view inside
  // 编辑框2's frame or the engine's view inside 超文本浏览框1. is_ancestor counts either case as the
  // control having focus.
  bool has_focus(Control control) {
    const Gtk::Widget* focus = window->get_focus();
    Gtk::Widget& widget = window->control(control);
    return focus && (focus == &widget || focus->is_ancestor(widget));
  }
  Control focused() {
    // Only the five controls of the Tab cycle are checked, so a focused label is never reported as
    // itself.
    for (Control c : {Control::编辑框1, Control::编辑框2, Control::按钮1, Control::超文本浏览框1,
                      Control::按钮2})
      if (has_focus(c)) return c;
    return Control::标签1;  // no control of the focus cycle has it
  }

  std::unique_ptr<ui::MainWindow> window;
};

struct Placement {
  Control control;
  int left, top, width, height;
};

TEST_F(MainWindowTest, EveryControlTakesExactlyItsRectangle) {
  const Placement designed[] = {
      {Control::标签1, 8, 8, 72, 32},       {Control::编辑框1, 8, 40, 416, 32},
      {Control::标签2, 8, 80, 72, 32},      {Control::按钮1, 336, 80, 80, 24},
      {Control::编辑框2, 8, 112, 416, 112}, {Control::标签3, 16, 232, 256, 32},
      {Control::按钮2, 336, 232, 80, 32},   {Control::超文本浏览框1, 104, 288, 280, 24},
  };
  for (const Placement& p : designed) {
    // The allocation is taken relative to the parent. Putting all four numbers into one array
    // comparison means a failure prints the whole rectangle, not just the first edge that differs.
    const Gtk::Allocation a = window->control(p.control).get_allocation();
    EXPECT_EQ((std::array{a.get_x(), a.get_y(), a.get_width(), a.get_height()}),
              (std::array{p.left, p.top, p.width, p.height}))
        << "control " << static_cast<int>(p.control);
  }
}

TEST_F(MainWindowTest, ShowsEverythingButTheWebViewAndCannotBeResized) {
  EXPECT_EQ(window->get_title(), "Valdrune—Skellorn专版");
  EXPECT_FALSE(window->get_resizable());
  // The client area holds every control down to the bottom of 标签3 and 按钮2
  // (264), but not the web view that starts at 288.
  Gtk::Widget& client = *window->get_child();
  EXPECT_GE(client.get_width(), 424);
  EXPECT_GE(client.get_height(), 264);
  EXPECT_LE(client.get_height(), 287);
  EXPECT_EQ(client.get_overflow(), Gtk::Overflow::HIDDEN);
  // Caption and frame included, the window is 435 x 312.
  int natural_width = 0, natural_height = 0;
  window->get_default_size(natural_width, natural_height);
  EXPECT_EQ(natural_width, 435);
  EXPECT_EQ(natural_height, 312);
  // With a height of 312, the titlebar plus the client must add up to 302.
  EXPECT_EQ(window->get_titlebar()->get_height() + client.get_height() + 10, 312);
}

TEST_F(MainWindowTest, OpensCentredOnThePrimaryMonitor) {
  const test_support::ScreenPlace place = test_support::screen_place(*window);
  // Integer division truncates the centre. On a 1280 x 1024 monitor the window lands at (422,
  // 356).
  EXPECT_EQ(place.x, (place.monitor_width - 435) / 2);
  EXPECT_EQ(place.y, (place.monitor_height - 312) / 2);
}

TEST(WindowPlacement, CentresByTruncatingAndKeepsNegativeEdges) {
  // (1280 - 435) / 2 = 422.5, so the edge is 422. A window wider than the screen gets a negative
  // edge, and the truncation moves it toward zero, not down.
  EXPECT_EQ(platform::centred_edge(1280, 435), 422);
  EXPECT_EQ(platform::centred_edge(1024, 312), 356);
  EXPECT_EQ(platform::centred_edge(1025, 312), 356);  // 356.5 truncated
  EXPECT_EQ(platform::centred_edge(300, 435), -67);   // -67.5 truncated toward zero
  EXPECT_EQ(platform::centred_edge(435, 435), 0);
}

TEST(WindowPlacement, PutsASecondWindowBesideTheMainOneAndOnTheScreen) {
  using platform::ScreenRect;
  const ScreenRect screen{0, 0, 1280, 800};
  struct Case {
    ScreenRect main;
    int width, height;
    int x, y, placed_width;
  };
  // Each case puts the second window 12 pixels from the main one. In the third case the right side
  // starts at 869 and leaves 411 pixels, while the left side leaves only 410, so the window goes
  // on the right and narrows from 440 to 411. In the fifth case 700 + 300 would overrun the
  // 800-pixel screen, so y moves up to 500.
  const Case cases[] = {
      {{422, 244, 435, 312}, 400, 120, 422 + 435 + 12, 244, 400},  // room on the right
      {{800, 100, 435, 312}, 440, 120, 800 - 12 - 440, 100, 440},  // only on the left
      // Centred on a small screen: narrower, on the side with more room.
      {{422, 244, 435, 312}, 440, 120, 422 + 435 + 12, 244, 1280 - 422 - 435 - 12},
      {{300, 100, 700, 312}, 440, 120, 1280 - 440, 100, 440},     // no room: the right edge
      {{100, 700, 435, 90}, 440, 300, 100 + 435 + 12, 500, 440},  // moved up onto the screen
      {{0, 0, 1200, 800}, 1400, 900, 0, 0, 1400},                 // larger than the screen
  };
  for (const Case& c : cases) {
    const ScreenRect placed = platform::beside(c.main, c.width, c.height, screen);
    // The main window's position identifies the failing case.
    EXPECT_EQ(placed.x, c.x) << c.main.x << "," << c.main.y;
    EXPECT_EQ(placed.y, c.y) << c.main.x << "," << c.main.y;
    EXPECT_EQ(placed.width, c.placed_width) << c.main.x << "," << c.main.y;
  }
}

TEST_F(MainWindowTest, CaptionsAreTheDesignedTextsAndFit) {
  const std::pair<Control, const char*> captions[] = {
      {Control::标签1, "网页地址："},
      {Control::标签2, "解析地址："},
      {Control::标签3, "原理：利用某网站接口解析出真实的下载地址。"},
  };
  for (const auto& [control, text] : captions) {
    auto& label = dynamic_cast<Gtk::Label&>(window->control(control));
    EXPECT_EQ(label.get_text(), text);
    int minimum = 0, natural = 0, ignored = 0;
    // The label's natural width must fit inside its allocated width, so none of the caption text
    // is cut off.
    label.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    EXPECT_LE(natural, label.get_width()) << text;
  }
  EXPECT_EQ(dynamic_cast<Gtk::Button&>(window->control(Control::按钮1)).get_label(), "解析");
  EXPECT_EQ(dynamic_cast<Gtk::Button&>(window->control(Control::按钮2)).get_label(), "下载");
  // Both edit boxes start out empty.
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框1), "");
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框2), "");
}

TEST_F(MainWindowTest, TabAndShiftTabFollowTheDesignedCycle) {
  const std::vector<Control> cycle = {Control::编辑框1, Control::编辑框2, Control::按钮1,
                                      Control::超文本浏览框1, Control::按钮2};
  EXPECT_EQ(focused(), Control::编辑框1);
  for (std::size_t step = 1; step <= cycle.size(); ++step) {
    press_key("Tab");
    // The index wraps, so the fifth Tab brings focus back to 编辑框1.
    EXPECT_EQ(focused(), cycle[step % cycle.size()]) << "after Tab number " << step;
  }
  for (std::size_t step = 1; step <= cycle.size(); ++step) {
    press_key("Tab", "Shift");
    // (10 - step) % 5 runs the cycle backward. The first Shift+Tab goes from 编辑框1 to 按钮2.
    EXPECT_EQ(focused(), cycle[(cycle.size() * 2 - step) % cycle.size()])
        << "after Shift+Tab number " << step;
  }
}

// Whether a library whose file name holds `name` is loaded in this process.
bool library_loaded(const std::string& name) {
  // /proc/self/maps lists the files this process has mapped. A substring match counts any path
  // that contains the name.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

TEST_F(MainWindowTest, TheWebEngineLoadsOnTheFirstNavigationAndTakesOverTheFocus) {
  // Before any navigation the engine library is not mapped and there is no downloads object.
  // Creating the window alone must not load the engine.
  EXPECT_FALSE(library_loaded("libwebkitgtk-6.0"));
  EXPECT_EQ(window->browser_view().downloads(), nullptr);
  // Three Tabs from 编辑框1 reach 超文本浏览框1 along the cycle.
  for (int i = 0; i < 3; ++i) press_key("Tab");
  ASSERT_EQ(focused(), Control::超文本浏览框1);

  window->navigate("");
  EXPECT_TRUE(library_loaded("libwebkitgtk-6.0"));
  EXPECT_NE(window->browser_view().downloads(), nullptr);
  // The engine's own view, inside the stand-in, has the focus now, and Tab
  // still leaves it along the cycle.
  EXPECT_EQ(focused(), Control::超文本浏览框1);
  // Focus is now on a widget inside 超文本浏览框1, not on 超文本浏览框1 itself.
  EXPECT_NE(window->get_focus(), &window->control(Control::超文本浏览框1));
  press_key("Tab");
  EXPECT_EQ(focused(), Control::按钮2);
  press_key("Tab", "Shift");
  EXPECT_EQ(focused(), Control::超文本浏览框1);
}

TEST_F(MainWindowTest, EscapeLeavesTheWindowOpenAndAltF4ClosesIt) {
  for (Control c : {Control::编辑框1, Control::编辑框2, Control::按钮1}) {
    // Escape is tried in each focusable box and the first button. None of them may hide the
    // window.
    window->control(c).grab_focus();
    press_key("Escape");
    EXPECT_TRUE(window->get_visible());
  }
  bool closed = false;
  // The handler records the request and returns false, which lets the close go ahead. The final
  // false connects it before the default handler, so it runs even when the window closes.
  window->signal_close_request().connect([&] { return closed = true, false; }, false);
  press_key("F4", "Alt");
  EXPECT_TRUE(spin_until([&] { return closed; }));
}

TEST_F(MainWindowTest, EnterPressesNoButtonAndStartsALineIn编辑框2) {
  press_key("a");
  press_key("Return");
  // Return in 编辑框1 must not activate either button (clicks stays at 0) and must not move focus
  // away.
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框1), "a");
  EXPECT_TRUE(has_focus(Control::编辑框1));

  press_key("Tab");
  press_key("b");
  press_key("Return");
  press_key("c");
  EXPECT_EQ(clicks, 0);
  // In 编辑框2, Return inserts a newline, so typing b, Return, c reads back as "b\nc".
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框2), "b\nc");
}

TEST_F(MainWindowTest, 编辑框2WrapsLongTextWithoutScrollBars) {
  auto& frame = dynamic_cast<Gtk::ScrolledWindow&>(window->control(Control::编辑框2));
  auto& view = dynamic_cast<Gtk::TextView&>(*frame.get_child());
  window->write_content(ui::EditBox::编辑框2, std::string(3000, 'x'));
  // Scrollbar visibility reflects the wrapped layout only after drawing, so the test waits for it
  // first.
  ASSERT_TRUE(test_support::wait_until_drawn(*window));
  EXPECT_NE(view.get_wrap_mode(), Gtk::WrapMode::NONE);
  EXPECT_FALSE(frame.get_hscrollbar()->get_visible() && frame.get_hscrollbar()->get_mapped());
  EXPECT_FALSE(frame.get_vscrollbar()->get_mapped());
  // The frame keeps its designed height of 112 even with 3000 characters inside.
  EXPECT_EQ(frame.get_allocation().get_height(), 112);
}

TEST_F(MainWindowTest, 编辑框2WrapsByCharactersOnlyWhereWordWrappingWouldStall) {
  auto& frame = dynamic_cast<Gtk::ScrolledWindow&>(window->control(Control::编辑框2));
  auto& view = dynamic_cast<Gtk::TextView&>(*frame.get_child());
  const std::string longest_word(platform::max_word_wrapped_run, 'w');
  // Wrapping changes to CHAR once some run without a space or newline is longer than
  // max_word_wrapped_run. A run of exactly that length stays WORD_CHAR. Runs split by a space or
  // newline are measured separately. In the fifth case the run after the newline is the limit plus
  // 8 characters. The last case shows the mode returning to WORD_CHAR.
  const std::pair<std::string, Gtk::WrapMode> cases[] = {
      {"http://files.example/a.zip", Gtk::WrapMode::WORD_CHAR},
      {longest_word, Gtk::WrapMode::WORD_CHAR},
      {longest_word + "w", Gtk::WrapMode::CHAR},
      {longest_word + " " + longest_word + "\n" + longest_word, Gtk::WrapMode::WORD_CHAR},
      {"<html>\n" + longest_word + "w</html>", Gtk::WrapMode::CHAR},
      {"short again", Gtk::WrapMode::WORD_CHAR},
  };
  for (const auto& [text, mode] : cases) {
    window->write_content(ui::EditBox::编辑框2, text);
    EXPECT_EQ(view.get_wrap_mode(), mode) << text.size() << " bytes";
    // Switching the wrap mode must not change the text that reads back.
    EXPECT_EQ(window->read_content(ui::EditBox::编辑框2), text);
  }

  // Typed text counts too, and no character shows a hyphen Pango would add.
  window->write_content(ui::EditBox::编辑框2, longest_word);
  view.grab_focus();
  press_key("End", "Control");
  // Typing one character at the end pushes the run one past the limit, so typed text also switches
  // the mode.
  press_key("w");
  EXPECT_EQ(view.get_wrap_mode(), Gtk::WrapMode::CHAR);
  Gtk::TextIter last = view.get_buffer()->end();
  last.backward_char();
  // Both the first and the last character must carry a tag that turns off inserted hyphens, so
  // character wrapping never adds a hyphen.
  for (const Gtk::TextIter& at : {view.get_buffer()->begin(), last}) {
    const auto tags = at.get_tags();
    EXPECT_TRUE(std::any_of(tags.begin(), tags.end(),
                            [](const auto& tag) { return !tag->property_insert_hyphens(); }));
  }
}

TEST_F(MainWindowTest, ScreenReadersNameEachBoxByItsLabel) {
  for (Control box : {Control::编辑框1, Control::编辑框2}) {
    Gtk::Widget& widget = window->control(box);
    // 编辑框2's text view is inside its frame.
    Gtk::Widget& accessible = box == Control::编辑框2 ? *widget.get_first_child() : widget;
    EXPECT_TRUE(gtk_test_accessible_has_relation(GTK_ACCESSIBLE(accessible.gobj()),
                                                 GTK_ACCESSIBLE_RELATION_LABELLED_BY))
        << static_cast<int>(box);
  }
  EXPECT_TRUE(gtk_test_accessible_has_property(
      GTK_ACCESSIBLE(window->control(Control::超文本浏览框1).gobj()),
      GTK_ACCESSIBLE_PROPERTY_LABEL));
}

TEST_F(MainWindowTest, BoxesShowInvalidUtf8AsReplacementCharacters) {
  window->write_content(ui::EditBox::编辑框2, "ok\xff\xfe!");
  // Each invalid byte becomes one U+FFFD, so the two bad bytes show as two replacement characters
  // and the text around them is kept.
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框2), "ok\uFFFD\uFFFD!");
}

}  // namespace
