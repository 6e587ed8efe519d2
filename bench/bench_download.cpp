// Download: a large file from nginx on 127.0.0.1 through the main window's
// web view, from the start of the navigation until the file is saved under
// its name, against `curl -o` and aria2c with eight connections fetching the
// same file from the same server in the same run.  nginx plays three hosts:
// one without limits, one that sends 5 MiB/s on each connection, and one that
// does the same but answers a client's third connection with 503.  Then the
// window's frame times while it is kept drawing, during downloads at full
// speed against the same window idle.
//
//   bench_download [--size-mib N] [--runs N] [--throttled-size-mib N] [--throttled-runs N]
//
// The sizes and runs without "throttled" are for the host without limits and
// the frame times.  On the host without limits `curl -o` is also timed with
// an fdatasync of its file afterwards, as the program syncs before it
// renames.  The save dialog is answered through the view's seam, as in the
// tests.
#include <fcntl.h>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/download_wait.h"
#include "bench/frame_intervals.h"
#include "bench/nginx_server.h"
#include "bench/resident_memory.h"
#include "platform/web/downloads.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;

std::string file_name(std::size_t mib) { return std::to_string(mib) + "-mib.bin"; }

// curl_synced is `curl -o` followed by an fdatasync of what it wrote: the
// program writes the file to the disk before it gives it its name, which
// `curl -o` leaves to the kernel, after it has ended.  Loopback only.
enum Client { program, curl, aria2c, curl_synced, clients };

const char* const anchor_names[clients] = {"", "curl -o", "aria2c -x8 -s8",
                                           "curl -o, then fdatasync"};

// A host as nginx plays it, and the anchor whose time the program's is held
// to.  The first, without limits, also serves the downloads of the frame times.
struct Host {
  const char* location;
  const char* directives;
  const char* what;
  Client goal_anchor;
  double goal;
};

const Host hosts[] = {
    {"full", "", "loopback, no limit", curl, 1.2},
    {"limited", "limit_rate 5m;", "5 MiB/s per connection", aria2c, 1.05},
    {"two", "limit_rate 5m; limit_conn perip 2; limit_conn_status 503;",
     "5 MiB/s per connection, at most 2 connections", aria2c, 1.05},
};

// Writes what the file at `path` holds to the disk, as the program does
// before it renames a finished file.
bool synced(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = fdatasync(fd) == 0;
  close(fd);
  return done;
}

bool same_contents(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
      return false;
  }
  return in_a.eof() && in_b.eof();
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Processor seconds, user and system, of processes this one has waited for:
// the anchors' clients.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds of this process, all its threads, and of its running
// descendants (WebKit's processes) but `server`, which is not the program.
// A descendant that ends meanwhile is not counted: WebKit's stay while the
// engine is loaded, which it is throughout the downloads.
double program_cpu_seconds(pid_t server) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double total = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t child : bench::descendants(getpid())) {
    if (child == server) continue;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 0; i < 11 && fields >> field;) ++i;
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    total += static_cast<double>(user + system) / tick;
  }
  return total;
}

void run_loop_for(std::chrono::milliseconds time) {
  auto loop = Glib::MainLoop::create();
  Glib::signal_timeout().connect_once([&] { loop->quit(); }, static_cast<unsigned>(time.count()));
  loop->run();
}

struct Options {
  std::size_t size_mib = 200;
  int runs = 5;
  std::size_t throttled_size_mib = 200;
  int throttled_runs = 3;
};

// The runs, through one window; every download is checked, a failure is told
// on stderr and counted.
class DownloadBench {
 public:
  // `shared` is the folder nginx serves; the downloads go to `saved`.
  DownloadBench(const Options& options, const fs::path& shared, const fs::path& saved,
                const bench::NginxServer& server, ui::MainWindow& window)
      : m_options(options), m_shared(shared), m_saved(saved), m_server(server), m_window(window) {
    m_window.browser_view().set_destination_asker(
        [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
          answer(m_destination.string());
        });
    // The engine stays loaded between the program's turns, which may be a
    // minute apart on the throttled hosts: loading it again is not part of a
    // download, and the first download shows what it costs.
    m_window.browser_view().set_engine_idle_time(std::chrono::hours(1));
  }

  void run() {
    m_first_ms = program_download(hosts[0], file_name(m_options.size_mib));
    for (std::size_t h = 0; h < std::size(hosts); ++h) {
      run_host(h);
      if (h == 0) run_frames();
    }
  }

  int failures() const { return m_failures; }

  void print_rows() const {
    for (std::size_t h = 0; h < std::size(hosts); ++h) {
      const Host& host = hosts[h];
      const std::size_t mib = h == 0 ? m_options.size_mib : m_options.throttled_size_mib;
      const std::string what = "download, " + std::to_string(mib) + " MiB, " + host.what + " (ms)";
      const double figure = bench::median(m_ms[h][program]);
      const Client other = host.goal_anchor == curl ? aria2c : curl;
      for (Client anchor : {host.goal_anchor, other})
        bench::print_row(what, figure, anchor_names[anchor], bench::median(m_ms[h][anchor]),
                         anchor == host.goal_anchor ? host.goal : 0);
      if (!m_ms[h][curl_synced].empty())
        bench::print_row(what, figure, anchor_names[curl_synced],
                         bench::median(m_ms[h][curl_synced]), 0);
      if (h != 0) continue;
      // Processor time on loopback, where the transfer is not held back
      // by the server: the program with WebKit's processes against each
      // client, aria2c being the goal.
      const std::string cpu =
          "download, " + std::to_string(mib) + " MiB, " + host.what + ", processor time (s)";
      for (Client anchor : {aria2c, curl})
        bench::print_row(cpu, bench::median(m_cpu[program]), anchor_names[anchor],
                         bench::median(m_cpu[anchor]), anchor == aria2c ? 1.2 : 0);
    }
    bench::print_row("first download, loading the web engine (ms)", m_first_ms, "", 0, 0);
    bench::print_row("frame interval, 95th percentile, during downloads at full speed (ms)",
                     bench::percentile(m_busy_frames, 0.95), "idle window",
                     bench::percentile(m_idle_frames, 0.95), 1.2);
  }

 private:
  // The clients take turns, each round in another order, so that a slow
  // moment of the machine falls on all of them alike.  On the throttled
  // hosts curl takes one turn only: its single connection takes the file's
  // size over the server's rate (40 s for 200 MiB), which one run shows.
  void run_host(std::size_t h) {
    const bool throttled = h > 0;
    const int runs = throttled ? m_options.throttled_runs : m_options.runs;
    const std::string file =
        file_name(throttled ? m_options.throttled_size_mib : m_options.size_mib);
    for (int round = 0; round < runs; ++round)
      for (int turn = 0; turn < clients; ++turn) {
        const auto client = static_cast<Client>((round + turn) % clients);
        if (client == curl && throttled && round > 0) continue;
        if (client == curl_synced && throttled) continue;
        double cpu = 0;
        m_ms[h][client].push_back(client == program
                                      ? program_download(hosts[h], file, nullptr, &cpu)
                                      : anchor_download(client, hosts[h], file, &cpu));
        if (h == 0 && client != curl_synced) m_cpu[client].push_back(cpu);
      }
  }

  // The window redraws every frame throughout.  Each round records it idle
  // for 2 s, then during downloads one after another until they have taken
  // 2 s, so that a fast download still gives enough frames.
  void run_frames() {
    bench::FrameIntervals frames(m_window);
    for (int round = 0; round < m_options.runs; ++round) {
      frames.start_recording();
      run_loop_for(std::chrono::seconds(2));
      keep(m_idle_frames, frames.stop_recording());
      for (double busy_ms = 0; busy_ms < 2000;)
        busy_ms += program_download(hosts[0], file_name(m_options.size_mib), &frames);
    }
  }

  static void keep(std::vector<double>& all, const std::vector<double>& more) {
    all.insert(all.end(), more.begin(), more.end());
  }

  // The time from the navigation until the file is saved; `frames`, if any,
  // records the window's frames meanwhile.
  // `cpu`, if any, gets the processor seconds meanwhile.
  double program_download(const Host& host, const std::string& file,
                          bench::FrameIntervals* frames = nullptr, double* cpu = nullptr) {
    m_destination = m_saved / ("program-" + file);
    platform::Downloads* downloads = m_window.browser_view().downloads();
    const std::size_t before = downloads ? downloads->rows().size() : 0;
    if (frames) frames->start_recording();
    const double cpu_before = cpu ? program_cpu_seconds(m_server.pid()) : 0;
    const auto start = bench::Clock::now();
    m_window.navigate(m_server.file_address(host.location, file));
    const bool saved = bench::wait_for_download(m_window, before);
    const double took = bench::milliseconds_since(start);
    if (cpu) *cpu = program_cpu_seconds(m_server.pid()) - cpu_before;
    if (frames) keep(m_busy_frames, frames->stop_recording());
    // Every file the program saves is compared with its source byte for byte.
    check(saved && fs::exists(m_destination) && same_contents(m_destination, m_shared / file),
          "the program", host);
    fs::remove(m_destination);
    return took;
  }

  double anchor_download(Client client, const Host& host, const std::string& file,
                         double* cpu = nullptr) {
    const fs::path copy = m_saved / ("anchor-" + file);
    const std::string address = m_server.file_address(host.location, file);
    const double cpu_before = children_cpu_seconds();
    const auto start = bench::Clock::now();
    bool ok = bench::run_command(
        client == aria2c ? bench::aria2c_command(address, copy)
                         : std::vector<std::string>{"curl", "--silent", "--fail", "--output",
                                                    copy.string(), address});
    if (cpu) *cpu = children_cpu_seconds() - cpu_before;
    if (ok && client == curl_synced) ok = synced(copy);
    const double took = bench::milliseconds_since(start);
    check(ok && fs::exists(copy) && fs::file_size(copy) == fs::file_size(m_shared / file),
          anchor_names[client], host);
    fs::remove(copy);
    return took;
  }

  void check(bool whole, const std::string& who, const Host& host) {
    if (whole) return;
    ++m_failures;
    std::fprintf(stderr, "bench_download: %s did not download the whole file from /%s/\n",
                 who.c_str(), host.location);
  }

  const Options& m_options;
  const fs::path m_shared;
  const fs::path m_saved;
  const bench::NginxServer& m_server;
  ui::MainWindow& m_window;
  fs::path m_destination;
  std::vector<double> m_ms[std::size(hosts)][clients];
  std::vector<double> m_cpu[clients];  // on the host without limits
  double m_first_ms = 0;
  std::vector<double> m_idle_frames, m_busy_frames;
  int m_failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mib") options.size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--runs") options.runs = std::atoi(argv[i + 1]);
    if (option == "--throttled-size-mib")
      options.throttled_size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--throttled-runs") options.throttled_runs = std::atoi(argv[i + 1]);
  }
  try {
    bench::ScratchFolder saved("download");
    bench::ScratchFolder shared("download-shared");
    for (std::size_t mib : {options.size_mib, options.throttled_size_mib})
      if (!fs::exists(shared.path() / file_name(mib)))
        shared.write_file(file_name(mib), mib * 1024 * 1024);
    std::vector<bench::NginxLocation> locations;
    for (const Host& host : hosts) locations.push_back({host.location, host.directives});
    bench::NginxServer server(shared.path(), locations);

    auto application =
        Gtk::Application::create("org.valdrune.BenchDownload", Gio::Application::Flags::NON_UNIQUE);
    int failures = 0;
    std::string error;
    application->signal_activate().connect([&] {
      auto window =
          std::make_unique<ui::MainWindow>([](ui::MainWindow&) {}, [](ui::MainWindow&) {});
      application->add_window(*window);
      window->present();
      DownloadBench downloads(options, shared.path(), saved.path(), server, *window);
      // An exception must not escape into GTK, which would go on running
      // with the window open.
      try {
        downloads.run();
        failures = downloads.failures();
        if (!failures) downloads.print_rows();
      } catch (const std::exception& e) {
        error = e.what();
      }
      window->close();
    });
    application->run(0, nullptr);
    if (!error.empty()) throw std::runtime_error(error);
    if (failures) {
      std::fprintf(stderr, "bench_download: %d downloads did not arrive whole\n", failures);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    return 1;
  }
  return 0;
}
