#include "bench/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

namespace fs = std::filesystem;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago; nginx has to bind it itself, so a
// start that loses it to another process is tried again on another port.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// Everything nginx would otherwise read or write under /etc, /var and /run
// is pointed into `prefix`.  Requests are logged only where the environment
// names a file in VALDRUNE_BENCH_NGINX_LOG, to take a download apart: each
// line is the request's end (Unix time in ms), its duration, its
// connection, status, body bytes, Range header and request line.
std::string configuration(const fs::path& prefix, const fs::path& folder, int port,
                          const std::vector<NginxLocation>& locations) {
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid \"" << (prefix / "nginx.pid").string() << "\";\n"
    << "error_log \"" << (prefix / "error.log").string() << "\" warn;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n  default_type application/octet-stream;\n  sendfile on;\n";
  if (const char* log = std::getenv("VALDRUNE_BENCH_NGINX_LOG"); log && *log)
    c << "  log_format timing '$msec $request_time $connection $status $body_bytes_sent "
      << "\"$http_range\" \"$request\"';\n  access_log \"" << log << "\" timing;\n";
  else
    c << "  access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << kind << "_temp_path \"" << (prefix / "temp" / kind).string() << "\";\n";
  c << "  limit_conn_zone $binary_remote_addr zone=perip:1m;\n"
    << "  server {\n    listen 127.0.0.1:" << port << ";\n";
  for (const NginxLocation& location : locations)
    c << "    location /" << location.name << "/ { alias \"" << folder.string() << "/\"; "
      << location.directives << " }\n";
  c << "  }\n}\n";
  return c.str();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

NginxServer::NginxServer(const fs::path& folder, const std::vector<NginxLocation>& locations)
    : m_prefix("nginx") {
  fs::create_directories(m_prefix.path() / "temp");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_port();
    std::ofstream(m_prefix.path() / "nginx.conf")
        << configuration(m_prefix.path(), fs::absolute(folder), port, locations);
    if (start(port)) {
      m_port = port;
      return;
    }
  }
  throw std::runtime_error("nginx did not start:\n" + read_text(m_prefix.path() / "error.log"));
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::file_address(const std::string& location, const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/" + location + "/" + name;
}

bool NginxServer::start(int port) {
  const std::string prefix = m_prefix.path().string() + "/";
  const std::string error_log = prefix + "error.log";
  const std::string config = prefix + "nginx.conf";
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("cannot start nginx");
  if (m_pid == 0) {
    // Should the benchmark die without its destructors running, the kernel
    // ends nginx too, rather than leaving it serving.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Debian puts nginx in /usr/sbin, which is not on the PATH of users
    // other than root.
    if (getppid() == parent)
      for (const char* program : {"nginx", "/usr/sbin/nginx"})
        execlp(program, "nginx", "-p", prefix.c_str(), "-e", error_log.c_str(), "-c",
               config.c_str(), static_cast<char*>(nullptr));
    const char message[] = "cannot run nginx (tools/install-deps.sh installs it)\n";
    [[maybe_unused]] const auto ignored = write(STDERR_FILENO, message, sizeof message - 1);
    _exit(127);
  }
  // nginx has no way to say that it is ready: it is once it accepts
  // connections, and it has failed if it ends first (a port taken meanwhile,
  // an error in the configuration).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    if (accepts_connections(port)) {
      if (waitpid(m_pid, &status, WNOHANG) == 0) return true;
      m_pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

void NginxServer::stop() {
  if (m_pid < 0) return;
  // SIGTERM is nginx's fast shutdown: open connections are closed at once.
  kill(m_pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_pid = -1;
}

}  // namespace bench
