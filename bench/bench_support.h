// What the benchmark programs share: medians, the rows they print, a
// scratch folder and the local file server.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/resolver/share_server.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value that `fraction` of `values` do not exceed (nearest rank).
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Runs `argv` (its program found on the PATH) and waits for it to end; true
// when it exited with status 0.
bool run_command(const std::vector<std::string>& argv);

// aria2c as Debian ships it, without a configuration file, with eight
// connections (the most the program opens to a host) and pieces of at least
// 1 MiB; it overwrites, does not rename, does not reserve the file's length
// first and prints nothing, as `curl -o` does.
std::vector<std::string> aria2c_command(const std::string& address,
                                        const std::filesystem::path& destination);

// One line of the table bench/run.sh prints: a figure of the program, its
// anchor's figure measured in the same run, and the goal for their ratio
// (0 when there is none).  Tab-separated, for the script to lay out.
inline void print_row(const std::string& what, double figure, const std::string& anchor,
                      double anchor_figure, double goal_ratio) {
  std::printf("ROW\t%s\t%.2f\t%s\t%.2f\t%.2f\n", what.c_str(), figure, anchor.c_str(),
              anchor_figure, goal_ratio);
  std::fflush(stdout);
}

// A folder under the system's temporary folder, removed with everything in
// it when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name);
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
  const std::filesystem::path& path() const { return m_path; }
  // Writes `size` bytes that do not compress to a file in the folder.
  std::filesystem::path write_file(const std::string& name, std::size_t size) const;

 private:
  std::filesystem::path m_path;
};

// The local resolver's file server on a free loopback port, serving `folder`
// from a thread of its own.
class FileServer {
 public:
  explicit FileServer(const std::filesystem::path& folder);
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  ~FileServer();
  // The file's direct address, signed and valid for ten minutes.
  std::string file_address(const std::string& name) const;

 private:
  resolver::ShareServer m_server;
  std::thread m_thread;
};

}  // namespace bench
