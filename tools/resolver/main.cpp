// valdrune-resolver: a local file-sharing site and resolver service on
// 127.0.0.1, for trying the program and for its tests.
//
//   valdrune-resolver [--port N] FOLDER
//
// Prints the share page of every file in FOLDER, then serves until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tools/resolver/share_server.h"

namespace {

resolver::ShareServer* s_server = nullptr;

void stop_on_signal(int) {
  if (s_server) s_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8765;
  std::filesystem::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc)
      port = std::atoi(argv[++i]);
    else if (folder.empty() && argument.rfind("--", 0) != 0)
      folder = argument;
    else {
      std::fprintf(stderr, "usage: valdrune-resolver [--port N] FOLDER\n");
      return 2;
    }
  }
  if (folder.empty() || !std::filesystem::is_directory(folder)) {
    std::fprintf(stderr, "valdrune-resolver: %s is not a folder\n", folder.c_str());
    return 2;
  }

  resolver::ShareServer server(folder);
  port = server.bind(port);
  if (port < 0) {
    std::fprintf(stderr, "valdrune-resolver: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("valdrune-resolver: listening on 127.0.0.1:%d\n", port);
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file())
      std::printf("share page: %s\n", server.share_page(entry.path().filename().string()).c_str());
  std::fflush(stdout);

  s_server = &server;
  std::signal(SIGINT, stop_on_signal);
  std::signal(SIGTERM, stop_on_signal);
  server.run();
  return 0;
}
