// valdrune-resolver: a local file-sharing site and resolver service on
// 127.0.0.1, for trying the program and for its tests.
//
//   valdrune-resolver [--port N] [--link-lifetime SECONDS] [--rate BYTES_PER_SECOND]
//                     [--max-connections N] FOLDER
//
// Prints the share page of every file in FOLDER, then serves until it is
// sent SIGINT or SIGTERM.
#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tools/resolver/share_server.h"

namespace {

constexpr char usage[] =
    "usage: valdrune-resolver [--port N] [--link-lifetime SECONDS] [--rate BYTES_PER_SECOND]\n"
    "                         [--max-connections N] FOLDER\n"
    "  --port N               port on 127.0.0.1 (default 8765; 0: any free port)\n"
    "  --link-lifetime S      how long a direct address works (default 600)\n"
    "  --rate B               bytes per second on each file transfer (default 0: no limit)\n"
    "  --max-connections N    file transfers at once from one address (default 0: no limit)\n";

// A whole decimal number from `text`, nothing else.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t port = 8765;
  std::uint64_t lifetime = 600;
  resolver::ShareSettings settings;
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::optional<std::uint64_t> value;
    if (argument.rfind("--", 0) == 0 && i + 1 < argc) value = number(argv[++i]);
    if (argument == "--port" && value && *value <= 65535)
      port = *value;
    else if (argument == "--link-lifetime" && value && *value > 0 && *value <= 366 * 86400)
      lifetime = *value;
    else if (argument == "--rate" && value)
      settings.rate = *value;
    else if (argument == "--max-connections" && value && *value <= 1000000)
      settings.max_connections = static_cast<unsigned>(*value);
    else if (folder.empty() && argument.rfind("--", 0) != 0)
      folder = argument;
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (folder.empty() || !std::filesystem::is_directory(folder)) {
    std::fprintf(stderr, "valdrune-resolver: %s is not a folder\n", folder.c_str());
    return 2;
  }
  settings.link_lifetime = std::chrono::seconds(lifetime);

  // SIGINT and SIGTERM are taken by this thread alone, with sigwait, so that
  // stopping the server happens outside a signal handler.  Every thread
  // started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  resolver::ShareServer server(folder, settings);
  const int bound = server.bind(static_cast<int>(port));
  if (bound < 0) {
    std::fprintf(stderr, "valdrune-resolver: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("valdrune-resolver: listening on 127.0.0.1:%d\n", bound);
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file())
      std::printf("share page: %s\n", server.share_page(entry.path().filename().string()).c_str());
  std::fflush(stdout);

  // Should the server end on its own, the signal wakes the wait below.
  std::thread serving([&server] {
    server.run();
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.stop();
  serving.join();
  return 0;
}
