// The download model alone, without a window or WebKit: a stand-in for the
// view's first transfer (tests/support/first_transfer.h) and the model's own
// connections, from any server, as the adapter drives them.
//
//   bench_model URL DESTINATION [--downloads N] [--connections N]
//
// Downloads URL to DESTINATION N times (1 unless told) in one process, so
// that what a server has shown of its limits carries over as it does in the
// program, and prints for each: the milliseconds from the first request
// until the file is saved, the most connections of the model's own open at
// once, and the count it remembers for the host afterwards.  --connections
// sets the most connections a download opens (8 unless told).
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/download/download.h"
#include "platform/download/host_limits.h"
#include "tests/support/first_transfer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL DESTINATION [--downloads N]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string destination = argv[2];
  int downloads = 1;
  download::DownloadSettings settings;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--downloads") downloads = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--connections") settings.max_connections = std::atoi(argv[i + 1]);
  }
  for (int i = 0; i < downloads; ++i) {
    std::filesystem::remove(destination);
    const auto started = std::chrono::steady_clock::now();
    download::Download model(settings);
    int most = 0;
    double first_over_ms = 0;
    model.set_on_change([&] {
      most = std::max(most, model.connections());
      if (first_over_ms == 0 && model.state() != download::Download::State::first_transfer &&
          model.state() != download::Download::State::waiting_for_place)
        first_over_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
    });
    test_support::FirstTransfer first(model, url, destination, {});
    const auto over = [&] {
      const auto state = model.state();
      return state == download::Download::State::saved ||
             state == download::Download::State::failed;
    };
    while (!over() || first.running()) g_main_context_iteration(nullptr, TRUE);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (model.state() != download::Download::State::saved) {
      std::fprintf(stderr, "failed: %s\n", model.reason().c_str());
      return 1;
    }
    std::printf(
        "%.1f ms (the first transfer over at %.1f ms), %d connections at most, %d "
        "remembered for the host\n",
        ms, first_over_ms, most, download::connection_limit(url, 8));
    std::fflush(stdout);
  }
  return 0;
}
