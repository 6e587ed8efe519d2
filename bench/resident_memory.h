// The resident memory of a process, as the kernel counts it.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// The resident memory of `process` ("self", or a process id), in KiB; 0 when
// the process is gone.
inline long resident_kib(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace bench
