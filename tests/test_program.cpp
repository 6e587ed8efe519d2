// The whole program in this process: start, a few resolves, close, end.
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/runtime.h"
#include "commands/resolved_address.h"
#include "tests/support/main_loop.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/web_engine_maps.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

extern char** environ;

namespace {

using test_support::RawHttpServer;
using test_support::Reply;

int observer_runs = 0;
std::string address_at_end = "not observed";

// Registered after releaseGlobals, so it runs after it.
void observe_end() {
  ++observer_runs;
  address_at_end = resolvedAddress;
}

ui::MainWindow* find_main_window() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels())
    if (auto* main = dynamic_cast<ui::MainWindow*>(window)) return main;
  return nullptr;
}

TEST(Program, ResolvesUntilClosedThenReleasesTheAddressOnceAndExitsZero) {
  int resolves = 0;
  RawHttpServer resolver(
      [&](const std::string&) {
        return Reply{
            RawHttpServer::response(200, "http://files.example/" + std::to_string(++resolves))};
      },
      std::stoi(TEST_RESOLVER_PORT));

  // Plays the user once the window is up: three resolves, Esc, then close.
  std::string kept_before_close;
  bool still_open_after_escape = false;
  auto user = Glib::signal_timeout().connect(
      [&] {
        ui::MainWindow* window = find_main_window();
        if (!window || !window->is_active() || window->get_child()->get_width() == 0) return true;
        // Each resolve ends before the next click: while one waits, the
        // window takes no input.
        for (int i = 0; i < 3; ++i) {
          window->write_content(ui::EditBox::编辑框1, "https://pan.example/s/" + std::to_string(i));
          test_support::click(window->control(ui::Control::按钮1));
          const std::string answer = "http://files.example/" + std::to_string(i + 1);
          // The same test runs under valgrind, where the first fetch's
          // proxy lookup alone took over a minute on a machine kept busy.
          if (!test_support::spin_until([&] { return resolvedAddress == answer; },
                                        std::chrono::minutes(3)))
            break;
          // The first resolve starts loading the web engine; it is made
          // before the next click, so that no later resolve waits for the
          // making, which under valgrind takes minutes.
          if (i == 0 &&
              !test_support::spin_until([&] { return window->browser_view().engine_loaded(); },
                                        std::chrono::minutes(5)))
            break;
        }
        kept_before_close = resolvedAddress;
        test_support::press_key("Escape");
        still_open_after_escape = find_main_window() && window->get_visible();
        app::runtime::register_exit_routine(&observe_end);
        app::runtime::register_exit_routine(&observe_end);     // kept once
        app::runtime::register_exit_routine(&releaseGlobals);  // already there
        window->close();
        return false;
      },
      100);

  EXPECT_EQ(app::runtime::run_program(&programStart), 0);
  user.disconnect();
  EXPECT_EQ(resolves, 3);
  EXPECT_EQ(kept_before_close, "http://files.example/3");
  EXPECT_TRUE(still_open_after_escape);
  EXPECT_EQ(observer_runs, 1);
  EXPECT_EQ(address_at_end, "");
  EXPECT_EQ(resolvedAddress, "");
}

// Typing, moving the focus and the work after the first frame leave the web
// engine unloaded; a resolve starts loading it, and it is ready, with its
// module mapped, without any 下载.
TEST(Program, LoadsTheWebEngineOnlyOnceAResolveStarts) {
  RawHttpServer resolver(Reply{RawHttpServer::response(200, "http://files.example/1")},
                         std::stoi(TEST_RESOLVER_PORT));
  bool loaded_before_resolve = true, loaded_after_resolve = false;
  auto user = Glib::signal_timeout().connect(
      [&] {
        ui::MainWindow* window = find_main_window();
        if (!window || !window->is_active() || window->get_child()->get_width() == 0 ||
            !window->browser_view().download_list().earlier_checked())
          return true;
        window->control(ui::Control::编辑框1).grab_focus();
        for (const char* key : {"x", "y", "z", "BackSpace"}) test_support::press_key(key);
        for (int i = 0; i < 5; ++i) test_support::press_key("Tab");
        loaded_before_resolve =
            test_support::web_engine_loaded() || window->browser_view().engine_loaded();
        test_support::click(window->control(ui::Control::按钮1));
        loaded_after_resolve = test_support::spin_until(
            [&] {
              return window->browser_view().engine_loaded() && test_support::web_engine_loaded();
            },
            std::chrono::minutes(1));
        window->close();
        return false;
      },
      100);

  EXPECT_EQ(app::runtime::run_program(&programStart), 0);
  user.disconnect();
  EXPECT_FALSE(loaded_before_resolve);
  EXPECT_TRUE(loaded_after_resolve);
  EXPECT_EQ(resolver.requests().size(), 1u);
}

// The first widget under `root` that carries the style class `name`.
Gtk::Widget* find_with_class(Gtk::Widget* root, const char* name) {
  if (!root || root->has_css_class(name)) return root;
  for (Gtk::Widget* child = root->get_first_child(); child; child = child->get_next_sibling())
    if (Gtk::Widget* found = find_with_class(child, name)) return found;
  return nullptr;
}

struct CloseCase {
  const char* name;
  void (*close)(ui::MainWindow& window);
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ClosingDuringAResolve : public ::testing::TestWithParam<CloseCase> {};

// The resolver answers two bytes a second, for 20 seconds: closing the
// window meanwhile must end the exchange there and then, and the program as
// always.
TEST_P(ClosingDuringAResolve, EndsTheExchangeAndTheProgramAtOnceWithStatusZero) {
  RawHttpServer resolver(Reply{RawHttpServer::response(200, std::string(40, 'a')), false, false,
                               std::chrono::milliseconds(500)},
                         std::stoi(TEST_RESOLVER_PORT));
  std::chrono::steady_clock::time_point closed_at;
  sigc::connection closer;
  auto user = Glib::signal_timeout().connect(
      [&] {
        ui::MainWindow* window = find_main_window();
        if (!window || !window->is_active() || window->get_child()->get_width() == 0) return true;
        app::runtime::register_exit_routine(&observe_end);
        window->write_content(ui::EditBox::编辑框1, "https://pan.example/s/slow");
        closer = Glib::signal_timeout().connect(
            [&, window] {
              if (resolver.requests().empty()) return true;     // not waiting yet
              test_support::spin_for(std::chrono::seconds(1));  // a few bytes arrive
              closed_at = std::chrono::steady_clock::now();
              GetParam().close(*window);
              return false;
            },
            50);
        test_support::click(window->control(ui::Control::按钮1));
        return false;
      },
      100);

  EXPECT_EQ(app::runtime::run_program(&programStart), 0);
  const auto ended_at = std::chrono::steady_clock::now();
  user.disconnect();
  closer.disconnect();
  std::cout << "ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - closed_at).count()
            << " ms after the close\n";
  EXPECT_EQ(observer_runs, 1);
  EXPECT_EQ(address_at_end, "");
  // The connection is gone before the answer was all sent.
  for (int i = 0; i < 200 && resolver.closed_connections() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(resolver.closed_connections(), 1);
  EXPECT_EQ(resolver.complete_replies(), 0);
  EXPECT_EQ(resolver.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingDuringAResolve,
                         ::testing::Values(CloseCase{"AltF4",
                                                     [](ui::MainWindow&) {
                                                       test_support::press_key("F4", "Alt");
                                                     }},
                                           CloseCase{"CloseBox",
                                                     [](ui::MainWindow& window) {
                                                       Gtk::Widget* box = find_with_class(
                                                           window.get_titlebar(), "close");
                                                       ASSERT_NE(box, nullptr);
                                                       test_support::click(*box);
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Program, WithoutADisplayExitsWith255AndOneErrorLine) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  char program[] = VALDRUNE_BINARY;
  char* argv[] = {program, nullptr};
  // This test's environment without a display to open (the sanitizers'
  // settings, for one, go with it).
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable)
    if (!std::string_view(*variable).starts_with("DISPLAY=") &&
        !std::string_view(*variable).starts_with("WAYLAND_DISPLAY="))
      envp.push_back(*variable);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  std::string output;
  std::array<char, 512> buffer;
  for (ssize_t n; (n = read(err[0], buffer.data(), buffer.size())) > 0;)
    output.append(buffer.data(), n);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(output, "valdrune: cannot create the main window: no display could be opened\n");
}

}  // namespace
