// The resident and anonymous memory of a process, as the kernel counts them.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The resident memory of `process` ("self", or a process id), in KiB; 0 when
// the process is gone.
inline long resident_kib(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The anonymous memory of `process` ("self", or a process id) in KiB: what
// it allocated itself (heap, stacks, private copies), without the files it
// maps, from /proc/PID/smaps_rollup; 0 when the process is gone.
inline long anonymous_kib(const std::string& process = "self") {
  std::ifstream rollup("/proc/" + process + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with("Anonymous:")) return std::stol(line.substr(10));
  return 0;
}

// Every process below `root`: its children, theirs, and so on.
inline std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int parent;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2)
      parent_of.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : parent_of)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

}  // namespace bench
