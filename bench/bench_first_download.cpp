// The first 下载 of a run against the second: the program's own window and
// commands in this process, against the local resolver on the loopback port
// the commands are built with.  Each 下载 follows a 解析, and a pause as long
// as a user takes to move from one button to the other; its time runs from
// the click on 下载 until the desktop's save dialog is on the screen.  The
// dialog is then cancelled.  The first 下载 finds the web engine as a
// resolve has left it; the second finds it loaded by the first.
//
//   bench_first_download [--pause-ms N]
//
// prints "<first ms> <second ms> <ms from the first 解析 until the engine
// was loaded, -1 if it was not when 下载 was clicked> <first ms until the
// dialog was asked for> <the same, second>": the difference between the
// first and the last two is the dialog's own making.  One run per process: the engine is cold only
// once. bench/run.sh runs it several times and takes the median of each run's own ratio.
#include <gtkmm/application.h>
#include <gtkmm/dialog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "commands/download.h"
#include "commands/resolve.h"
#include "platform/web/save_dialog.h"
#include "tools/resolver/share_server.h"
#include "ui/main_window.h"

namespace {

using bench::Clock;
constexpr auto give_up_after = std::chrono::seconds(60);

// Runs the main loop until `done` holds, looking every 2 ms; false when it
// did not in time.
template <typename Done>
bool run_until(Done done) {
  const auto deadline = Clock::now() + give_up_after;
  const guint tick = g_timeout_add(
      2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done())
    if (Clock::now() > deadline) {
      held = false;
      break;
    } else {
      g_main_context_iteration(nullptr, TRUE);
    }
  g_source_remove(tick);
  return held;
}

void run_for(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  run_until([end] { return Clock::now() >= end; });
}

// The save dialog, once it is on the screen.
Gtk::Dialog* shown_save_dialog() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels())
    if (window->get_title() == "保存文件" && window->get_mapped())
      if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window)) return dialog;
  return nullptr;
}

class FirstDownloadBench {
 public:
  FirstDownloadBench(ui::MainWindow& window, const resolver::ShareServer& server,
                     std::chrono::milliseconds pause)
      : m_window(window), m_server(server), m_pause(pause) {}

  void run() {
    // The program's own save dialog, asked through the view's seam only to
    // note when WebKit's answer asked for it.
    m_window.browser_view().set_destination_asker(
        [this](Gtk::Window* parent, const std::string& name, platform::DestinationAnswer answer) {
          m_asked = Clock::now();
          m_dialogs.ask(parent, name, std::move(answer));
        });
    m_first = resolve_and_download(true);
    m_second = resolve_and_download(false);
  }

  void print() const {
    std::printf("%.1f %.1f %.1f %.1f %.1f\n", m_first, m_second, m_engine_ready, m_first_asked,
                m_second_asked);
  }

 private:
  double resolve_and_download(bool first) {
    m_window.write_content(ui::EditBox::编辑框1, m_server.share_page("file.bin"));
    const auto resolving = Clock::now();
    click(ui::Control::按钮1);
    if (m_window.read_content(ui::EditBox::编辑框2).find("/files/") == std::string::npos)
      throw std::runtime_error("the resolver gave no address");
    // The user's pause, counted from the click on 解析.  Meanwhile the time
    // at which the engine was ready is noted, for the first 下载 only.
    run_until([&] {
      if (first && m_engine_ready < 0 && m_window.browser_view().engine_loaded())
        m_engine_ready = bench::milliseconds_since(resolving);
      return Clock::now() - resolving >= m_pause;
    });
    const auto start = Clock::now();
    click(ui::Control::按钮2);
    Gtk::Dialog* dialog = nullptr;
    if (!run_until([&] { return (dialog = shown_save_dialog()) != nullptr; }))
      throw std::runtime_error("no save dialog appeared");
    const double took = bench::milliseconds_since(start);
    (first ? m_first_asked : m_second_asked) =
        std::chrono::duration<double, std::milli>(m_asked - start).count();
    dialog->response(Gtk::ResponseType::CANCEL);
    // The dialog goes, and WebKit lets go of the cancelled download, before
    // the next round.
    run_until([&] { return !shown_save_dialog(); });
    run_for(std::chrono::milliseconds(300));
    return took;
  }

  // What a click on the button does once the mouse button is released.
  void click(ui::Control which) {
    g_signal_emit_by_name(m_window.control(which).gobj(), "clicked");
  }

  ui::MainWindow& m_window;
  const resolver::ShareServer& m_server;
  const std::chrono::milliseconds m_pause;
  double m_first = 0, m_second = 0;
  double m_engine_ready = -1;  // -1: not ready when 下载 was clicked
  // From the click until the save dialog was asked for.
  double m_first_asked = 0, m_second_asked = 0;
  Clock::time_point m_asked;
  platform::SaveDialogs m_dialogs;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds pause(500);
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--pause-ms")
      pause = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  try {
    bench::ScratchFolder shared("first-download");
    shared.write_file("file.bin", 1024 * 1024);
    resolver::ShareServer server(shared.path());
    if (server.bind(std::atoi(BENCH_RESOLVER_PORT)) < 0)
      throw std::runtime_error("cannot listen on the resolver's port " BENCH_RESOLVER_PORT);
    std::thread serving([&] { server.run(); });
    struct Stop {
      resolver::ShareServer& server;
      std::thread& thread;
      ~Stop() {
        server.stop();
        thread.join();
      }
    } stop{server, serving};

    auto application = Gtk::Application::create("org.valdrune.BenchFirstDownload",
                                                Gio::Application::Flags::NON_UNIQUE);
    std::string error;
    application->signal_activate().connect([&] {
      auto window = std::make_unique<ui::MainWindow>(
          &commands::onResolveClicked, &commands::onDownloadClicked, &commands::query_address);
      application->add_window(*window);
      window->present();
      try {
        if (!run_until([&] { return window->get_mapped() && window->is_active(); }))
          throw std::runtime_error("the main window did not appear");
        run_for(std::chrono::milliseconds(300));
        FirstDownloadBench bench(*window, server, pause);
        bench.run();
        bench.print();
      } catch (const std::exception& e) {
        error = e.what();
      }
      window->close();
    });
    application->run(0, nullptr);
    if (!error.empty()) throw std::runtime_error(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_first_download: %s\n", e.what());
    return 1;
  }
  return 0;
}
