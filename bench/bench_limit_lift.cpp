// A host's limit that lifts, in one run: the download model (without a
// window or WebKit, its first request made by the tests' stand-in for the
// view's transfer) takes a file from an nginx path that serves 2 connections
// to a client (503 beyond), then the same file from a path on the same
// address and port that sends 5 MiB/s on each connection and allows any
// number.  The second download is timed against aria2c -x8 fetching the
// same file from the second path.  Each round runs the model's pair in a
// process of its own, so that each starts with a budget that knows no host,
// and takes turns with aria2c, in the other order the next round.
//
//   bench_limit_lift [--size-mib N] [--runs N]
//
// prints the row of bench/run.sh's table: the medians, and the median of
// each round's own ratio.  `bench_limit_lift --pair FIRST SECOND
// DESTINATION` is one round's pair; it prints the second download's
// milliseconds and the most connections it had open at once.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/nginx_server.h"
#include "platform/download/download.h"
#include "tests/support/first_transfer.h"

namespace {

namespace fs = std::filesystem;

// Downloads `first`, then `second`, to `destination` in this process, as
// the program does one after the other.
int pair(const std::string& first, const std::string& second, const std::string& destination) {
  double second_ms = 0;
  int second_most = 0;
  for (const std::string& url : {first, second}) {
    fs::remove(destination);
    const auto started = bench::Clock::now();
    download::Download model{download::DownloadSettings{}};
    int most = 0;
    model.set_on_change([&] { most = std::max(most, model.connections()); });
    test_support::FirstTransfer transfer(model, url, destination,
                                         test_support::FirstTransfer::Options{});
    const auto over = [&] {
      return model.state() == download::Download::State::saved ||
             model.state() == download::Download::State::failed;
    };
    while (!over() || transfer.running()) g_main_context_iteration(nullptr, TRUE);
    if (model.state() != download::Download::State::saved) {
      std::fprintf(stderr, "bench_limit_lift: %s: %s\n", url.c_str(), model.reason().c_str());
      return 1;
    }
    second_ms = bench::milliseconds_since(started);
    second_most = most;
  }
  std::printf("%.1f %d\n", second_ms, second_most);
  return 0;
}

struct Timed {
  double ms = 0;
  int most = 0;
};

// One round's pair in a process of its own; the file it saved is compared
// byte for byte with the source.
Timed run_pair(const fs::path& self, const std::string& first, const std::string& second,
               const fs::path& destination, const fs::path& source) {
  const std::string command = "'" + self.string() + "' --pair '" + first + "' '" + second + "' '" +
                              destination.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) throw std::runtime_error("cannot run " + self.string());
  Timed timed;
  const bool read = std::fscanf(out, "%lf %d", &timed.ms, &timed.most) == 2;
  if (pclose(out) != 0 || !read) throw std::runtime_error("the model's pair failed");
  if (!bench::run_command({"cmp", "-s", source.string(), destination.string()}))
    throw std::runtime_error("the model's file is not the source's");
  return timed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--pair") return pair(argv[2], argv[3], argv[4]);
  std::size_t size_mib = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--size-mib") size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--runs") runs = std::atoi(argv[i + 1]);
  }
  try {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    bench::ScratchFolder shared("limit-lift");
    bench::ScratchFolder saved("limit-lift-saved");
    const std::string name = "file.bin";
    const fs::path source = shared.write_file(name, size_mib * 1024 * 1024);
    bench::NginxServer server(shared.path(),
                              {{"two", "limit_rate 5m; limit_conn perip 2; limit_conn_status 503;"},
                               {"limited", "limit_rate 5m;"}});
    const std::string first = server.file_address("two", name);
    const std::string second = server.file_address("limited", name);
    std::vector<double> model_ms, aria2c_ms, ratios, most;
    for (int round = 0; round < runs; ++round) {
      Timed model, aria2c;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn + round) % 2 == 0) {
          model = run_pair(self, first, second, saved.path() / "model.bin", source);
        } else {
          const fs::path copy = saved.path() / "aria2c.bin";
          fs::remove(copy);
          const auto started = bench::Clock::now();
          if (!bench::run_command(bench::aria2c_command(second, copy)))
            throw std::runtime_error("aria2c failed");
          aria2c.ms = bench::milliseconds_since(started);
          if (fs::file_size(copy) != fs::file_size(source))
            throw std::runtime_error("aria2c's file has another length");
        }
      }
      std::fprintf(stderr, "round %d: model %.1f ms (%d connections at most), aria2c %.1f ms\n",
                   round + 1, model.ms, model.most, aria2c.ms);
      model_ms.push_back(model.ms);
      aria2c_ms.push_back(aria2c.ms);
      ratios.push_back(model.ms / aria2c.ms);
      most.push_back(model.most);
    }
    const std::string what = "download, " + std::to_string(size_mib) +
                             " MiB, 5 MiB/s per connection, after a path of the same host "
                             "that allows 2 connections (ms)";
    std::printf("ROW\t%s\t%.2f\t%s\t%.2f\t%.2f\t%.4f\n", what.c_str(), bench::median(model_ms),
                "aria2c -x8 -s8", bench::median(aria2c_ms), 1.1, bench::median(ratios));
    bench::print_row("the same, the most connections the second download had at once",
                     bench::median(most), "", 0, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_limit_lift: %s\n", e.what());
    return 1;
  }
  return 0;
}
