// nginx on 127.0.0.1, started by a benchmark as a host whose limits it sets,
// and stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

// A folder served under /<name>/ with the nginx directives that shape it,
// e.g. {"limited", "limit_rate 5m;"}.  The directives may use the zone
// `perip`, which counts connections by client address (limit_conn).
struct NginxLocation {
  std::string name;
  std::string directives;
};

// One nginx process of its own (no daemon, no master process), serving
// `folder` at each location as static files, which carry ETag and
// Last-Modified and answer ranges.  Its configuration, pid file, error log
// and temporary files live in a scratch folder; the process is stopped by the
// destructor, and by the kernel should this process die first.
class NginxServer {
 public:
  NginxServer(const std::filesystem::path& folder, const std::vector<NginxLocation>& locations);
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer();

  // "http://127.0.0.1:<port>/<location>/<name>"
  std::string file_address(const std::string& location, const std::string& name) const;
  // The nginx process, which memory figures leave out: it is not the program.
  pid_t pid() const { return m_pid; }

 private:
  // Starts nginx on `port`; false when it ended or did not listen in time.
  bool start(int port);
  void stop();

  ScratchFolder m_prefix;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace bench
