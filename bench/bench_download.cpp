// Download: a large file from a server on 127.0.0.1 through the main
// window's web view, from the start of the navigation until the file is
// saved under its name, against `curl -o` of the same file in the same run.
//
//   bench_download [--size-mib N] [--runs N]
//
// The save dialog is answered through the view's seam, as in the tests.
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "bench/download_wait.h"
#include "platform/web/downloads.h"
#include "ui/main_window.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double curl_download(const std::string& address, const fs::path& destination) {
  const std::string output = destination.string();
  const char* argv[] = {"curl",         "--silent",      "--fail", "--output",
                        output.c_str(), address.c_str(), nullptr};
  const auto start = bench::Clock::now();
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || status != 0)
    throw std::runtime_error("curl failed");
  return bench::milliseconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mib = 200;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mib") size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--runs") runs = std::atoi(argv[i + 1]);
  }
  bench::ScratchFolder folder("download");
  fs::create_directories(folder.path() / "shared");
  const std::size_t size = size_mib * 1024 * 1024;
  bench::ScratchFolder shared("download-shared");
  shared.write_file("file.bin", size);
  bench::FileServer server(shared.path());
  const std::string address = server.file_address("file.bin");

  auto application =
      Gtk::Application::create("org.valdrune.BenchDownload", Gio::Application::Flags::NON_UNIQUE);
  std::vector<double> view_ms, curl_ms;
  double first_ms = 0;
  int failures = 0;
  application->signal_activate().connect([&] {
    auto window = std::make_unique<ui::MainWindow>([](ui::MainWindow&) {}, [](ui::MainWindow&) {});
    fs::path destination;
    window->browser_view().set_destination_asker(
        [&](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
          answer(destination.string());
        });
    application->add_window(*window);
    window->present();

    // The first download also loads the web engine and starts its
    // processes; it is reported apart and not counted in the median.
    for (int run = -1; run < runs; ++run) {
      destination = folder.path() / ("view-" + std::to_string(run + 1) + ".bin");
      platform::Downloads* downloads = window->browser_view().downloads();
      const std::size_t before = downloads ? downloads->rows().size() : 0;
      const auto start = bench::Clock::now();
      window->navigate(address);
      const bool saved = bench::wait_for_download(*window, before);
      const double took = bench::milliseconds_since(start);
      if (!saved || fs::file_size(destination) != size) ++failures;
      fs::remove(destination);
      if (run < 0) {
        first_ms = took;
        continue;
      }
      view_ms.push_back(took);
      const fs::path copy = folder.path() / "curl.bin";
      curl_ms.push_back(curl_download(address, copy));
      if (fs::file_size(copy) != size) ++failures;
      fs::remove(copy);
    }
    window->close();
  });
  application->run(0, nullptr);
  if (failures) {
    std::fprintf(stderr, "bench_download: %d downloads did not arrive whole\n", failures);
    return 1;
  }
  const std::string what = "download, " + std::to_string(size_mib) + " MiB (ms)";
  bench::print_row(what, bench::median(view_ms), "curl -o", bench::median(curl_ms), 1.3);
  bench::print_row("first download, loading the web engine (ms)", first_ms, "", 0, 0);
  return 0;
}
