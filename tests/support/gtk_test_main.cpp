// main() for tests that need GTK: starts the toolkit before GoogleTest runs.
// Without a display the tests are skipped, except under CI, where a missing
// display is a broken set-up and fails the run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <cstdlib>

namespace {

class NoDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("CI")) FAIL() << "no display: CI must run these tests under Xvfb";
    GTEST_SKIP() << "no display to open; run under xvfb-run";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (gtk_init_check()) {
    Gtk::init_gtkmm_internals();
    // Transitions would leave a rendering taken after a change of state
    // half-way between the old look and the new one (the focus ring fades in
    // over 200 ms in Adwaita).  Without them a frame drawn after the change
    // shows its end.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  } else {
    ::testing::AddGlobalTestEnvironment(new NoDisplay);
  }
  return RUN_ALL_TESTS();
}
