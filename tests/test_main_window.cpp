#include <gtest/gtest.h>

#include "tests/support/main_loop.h"
#include "ui/main_window.h"

namespace {

using test_support::spin_until;
using ui::Control;

void no_command(ui::MainWindow&) {}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<ui::MainWindow>(&no_command, &no_command);
    window->present();
    ASSERT_TRUE(spin_until([&] { return window->get_mapped() && window->get_width() > 0; }));
  }
  void TearDown() override { window.reset(); }
  std::unique_ptr<ui::MainWindow> window;
};

TEST_F(MainWindowTest, Debug) {
  test_support::spin_for(std::chrono::milliseconds(500));
  auto& surface = *window->get_child();
  printf("window %d x %d, surface %d x %d\n", window->get_width(), window->get_height(), surface.get_width(), surface.get_height());
  double x, y; surface.translate_coordinates(*window, 0, 0, x, y);
  printf("surface at %f %f\n", x, y);
  auto* tb = window->get_titlebar(); printf("titlebar %d x %d\n", tb->get_width(), tb->get_height());
  auto a = window->control(Control::标签3).get_allocation(); printf("label3 %d %d %d %d\n", a.get_x(), a.get_y(), a.get_width(), a.get_height());
}

}  // namespace
