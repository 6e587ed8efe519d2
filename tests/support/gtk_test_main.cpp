// main() for tests that need GTK: starts the toolkit before GoogleTest runs.
// Without a display the tests are skipped, except under CI, where a missing
// display is a broken set-up and fails the run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
  // The program keeps its list of unfinished downloads in the user's state
  // folder.  A test that left one there, or another run of the tests at the
  // same time, would hand this run downloads it never started, so every
  // test program (and each program it starts, which inherits the setting)
  // keeps its state in a folder of its own, unless its environment names one.
  std::string own_state;
  if (!std::getenv("XDG_STATE_HOME")) {
    GError* error = nullptr;
    if (gchar* made = g_dir_make_tmp("valdrune-test-state-XXXXXX", &error)) {
      own_state = made;
      g_free(made);
      g_setenv("XDG_STATE_HOME", own_state.c_str(), TRUE);
    } else {
      g_error_free(error);
    }
  }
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
  const int result = RUN_ALL_TESTS();
  if (!own_state.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_state, ignored);
  }
  return result;
}
