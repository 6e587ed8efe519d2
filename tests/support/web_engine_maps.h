// Whether a process has mapped the web engine: the program's module or
// WebKit itself, as its memory map in /proc shows.
#pragma once

#include <fstream>
#include <string>

namespace test_support {

// `process` is a process id, or "self".
inline bool web_engine_loaded(const std::string& process = "self") {
  std::ifstream maps("/proc/" + process + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libwebkitgtk") != std::string::npos ||
        line.find("libvaldrune-web") != std::string::npos)
      return true;
  return false;
}

}  // namespace test_support
