// Downloads that break, and the memory the web engine holds and gives back.
//
//   bench_resume [--size-mib N] [--runs N] [--engine-idle-seconds S]
//                [--later-seconds L] [--memory-only yes] [--label TEXT]
//
// S shortens the view's minute (the short mode of bench/run.sh); the last
// memory figures are taken L seconds after the download (S + 5 unless
// told).  --memory-only leaves out the broken downloads; --label names the
// conditions of the run in its rows (e.g. a screen reader reading the
// windows), which then give the program's own memory only.
// First the resident memory of this process and its children (WebKit's
// processes), and this process's own anonymous memory: after the window's
// first frames, after one download through the view from nginx (a process
// of its own, left out of the figures), and once the engine has been idle
// for the view's minute (plus a little for the processes to end), with the
// downloads window left open as users leave it.  Then a
// file cut at half-way by its server, which honours ranges, against the
// same file unbroken, through the view in the same run: time until saved,
// and the bytes the server sent in all.  The save dialog is answered
// through the view's seam, as in the tests.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/download_wait.h"
#include "bench/nginx_server.h"
#include "bench/resident_memory.h"
#include "platform/web/downloads.h"
#include "tests/support/raw_http_server.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;
using test_support::RawHttpServer;
using test_support::Reply;

double anonymous_mib() { return static_cast<double>(bench::anonymous_kib()) / 1024.0; }

// This process and its children (WebKit's), without `server`, which is not
// the program's.
double mib_with_children(pid_t server) {
  long kib = bench::resident_kib();
  for (pid_t child : bench::descendants(getpid()))
    if (child != server) kib += bench::resident_kib(std::to_string(child));
  return static_cast<double>(kib) / 1024.0;
}

void run_loop_for(std::chrono::milliseconds time) {
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_once([&] { loop->quit(); }, static_cast<unsigned>(time.count()));
  loop->run();
}

// Serves one file: "/cut" breaks the whole answer at half-way, "/whole" does
// not; both answer a range with the bytes it asks for.
struct CuttingServer {
  std::string contents;
  std::atomic<std::size_t> sent{0};

  Reply operator()(const std::string& request) {
    const std::string head = "ETag: \"bench\"\r\nContent-Disposition: attachment\r\n";
    const std::size_t size = contents.size();
    if (auto ranged = RawHttpServer::range_response(contents, request, head)) {
      sent += ranged->body_size;
      return Reply{ranged->bytes};
    }
    const std::size_t length = request.starts_with("GET /cut ") ? size / 2 : size;
    sent += length;
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" + head +
                 "\r\n" + contents.substr(0, length)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 200;
  int runs = 3;
  int idle_seconds = 60;
  int later_seconds = -1;
  bool memory_only = false;
  std::string label;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mib") size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--runs") runs = std::atoi(argv[i + 1]);
    if (option == "--engine-idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
    if (option == "--later-seconds") later_seconds = std::atoi(argv[i + 1]);
    if (option == "--memory-only") memory_only = std::string(argv[i + 1]) == "yes";
    if (option == "--label") label = argv[i + 1];
  }
  if (later_seconds < 0) later_seconds = idle_seconds + 5;
  const std::size_t size = size_mib * 1024 * 1024;
  bench::ScratchFolder folder("resume");
  bench::ScratchFolder shared("resume-shared");
  shared.write_file("file.bin", size);
  // The memory part's file comes from nginx, a process of its own, so that
  // neither a copy of the file nor a server's threads and buffers count in
  // this process.
  const bench::NginxServer nginx(shared.path(), {{"files", ""}});

  auto application =
      Gtk::Application::create("org.valdrune.BenchResume", Gio::Application::Flags::NON_UNIQUE);
  double start_mib = 0, after_mib = 0, later_mib = 0;
  double start_anonymous = 0, after_anonymous = 0, later_anonymous = 0;
  bool released = false;
  std::vector<double> cut_ms, whole_ms, cut_sent;
  int failures = 0;
  application->signal_activate().connect([&] {
    auto window = std::make_unique<ui::MainWindow>([](ui::MainWindow&) {}, [](ui::MainWindow&) {});
    fs::path destination;
    window->browser_view().set_destination_asker(
        [&](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
          answer(destination.string());
        });
    window->browser_view().set_engine_idle_time(std::chrono::seconds(idle_seconds));
    application->add_window(*window);
    window->present();
    run_loop_for(std::chrono::seconds(2));
    start_mib = mib_with_children(nginx.pid());
    start_anonymous = anonymous_mib();

    destination = folder.path() / "memory.bin";
    window->navigate(nginx.file_address("files", "file.bin"));
    if (!bench::wait_for_download(*window, 0) || fs::file_size(destination) != size) ++failures;
    fs::remove(destination);
    run_loop_for(std::chrono::seconds(2));
    after_mib = mib_with_children(nginx.pid());
    after_anonymous = anonymous_mib();
    // The downloads window stays open, as users leave it.
    run_loop_for(std::chrono::seconds(later_seconds));
    released = !window->browser_view().engine_loaded();
    later_mib = mib_with_children(nginx.pid());
    later_anonymous = anonymous_mib();

    if (memory_only) {
      window->close();
      return;
    }
    CuttingServer file;
    std::ifstream in(shared.path() / "file.bin", std::ios::binary);
    file.contents.assign(std::istreambuf_iterator<char>(in), {});
    RawHttpServer server([&](const std::string& request) { return file(request); });
    // The engine was let go: one download loads it again, not counted.
    for (int run = -1; run < runs; ++run)
      for (const std::string object : {"/whole", "/cut"}) {
        if (run < 0 && object == "/cut") continue;
        destination = folder.path() / ("resume" + object + ".bin");
        fs::create_directories(destination.parent_path());
        platform::Downloads* downloads = window->browser_view().downloads();
        const std::size_t before = downloads ? downloads->rows().size() : 0;
        file.sent = 0;
        const auto start = bench::Clock::now();
        window->navigate(server.url(object));
        const bool saved = bench::wait_for_download(*window, before);
        const double took = bench::milliseconds_since(start);
        if (!saved || fs::file_size(destination) != size) ++failures;
        fs::remove(destination);
        if (run < 0) continue;
        (object == "/cut" ? cut_ms : whole_ms).push_back(took);
        if (object == "/cut") cut_sent.push_back(static_cast<double>(file.sent) / (1024.0 * 1024));
      }
    window->close();
  });
  application->run(0, nullptr);
  if (failures) {
    std::fprintf(stderr, "bench_resume: %d downloads did not arrive whole\n", failures);
    return 1;
  }
  const std::string mib = std::to_string(size_mib) + " MiB";
  if (!memory_only) {
    bench::print_row("download, " + mib + " cut at half-way (ms)", bench::median(cut_ms),
                     "unbroken", bench::median(whole_ms), 0);
    bench::print_row("download, " + mib + " cut at half-way, sent by the server (MiB)",
                     bench::median(cut_sent), "file size", static_cast<double>(size_mib), 1.05);
  }
  const std::string later = std::to_string(later_seconds) + " s later";
  if (label.empty()) {
    bench::print_row("memory with child processes, start-up (MiB)", start_mib, "", 0, 0);
    bench::print_row("memory with child processes, after a download (MiB)", after_mib, "start-up",
                     start_mib, 0);
    bench::print_row("memory with child processes, " + later +
                         (released ? "" : ", engine NOT let go") + " (MiB)",
                     later_mib, "start-up", start_mib, 1.2);
  }
  // The program's own allocations, which stay when WebKit's processes have
  // gone: what the engine leaves behind in it.
  const std::string of = "anonymous memory of the program" + label;
  bench::print_row(of + ", start-up (MiB)", start_anonymous, "", 0, 0);
  bench::print_row(of + ", after a download (MiB)", after_anonymous, "start-up", start_anonymous,
                   0);
  bench::print_row(of + ", " + later + (released ? "" : ", engine NOT let go") + " (MiB)",
                   later_anonymous, "start-up", start_anonymous, 1.2);
  return 0;
}
