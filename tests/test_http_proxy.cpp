// The fetch goes through the proxy that the desktop's settings name, here
// through the http_proxy environment that GLib's proxy resolver reads, to a
// real tinyproxy on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/http_fetch.h"
#include "tests/support/raw_http_server.h"

// Passed to posix_spawn so that tinyproxy gets this process's environment.
extern char** environ;

namespace {

using test_support::RawHttpServer;
using test_support::Reply;

// A tinyproxy of our own on a free loopback port, stopped when the test ends.
class Tinyproxy {
 public:
  Tinyproxy() : m_port(test_support::unused_port()) {
    m_config =
        std::filesystem::temp_directory_path() / ("valdrune-tinyproxy-" + std::to_string(getpid()));
    // The proxy listens on, and accepts only, loopback, on the port chosen above.
    std::ofstream(m_config) << "Port " << m_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                            << "Timeout 30\nMaxClients 4\nLogLevel Error\n";
    // Kept as named strings because argv needs non-const char pointers, which data() gives; they
    // outlive the spawn call.
    std::string binary = "/usr/bin/tinyproxy", foreground = "-d", config_flag = "-c",
                config = m_config.string();
    // -d keeps tinyproxy in the foreground, so m_pid is the proxy itself and the destructor's
    // SIGTERM and waitpid end and reap it.
    char* argv[] = {binary.data(), foreground.data(), config_flag.data(), config.data(), nullptr};
    // On failure m_pid stays 0, so started() is false and the destructor sends no signal.
    if (posix_spawn(&m_pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = 0;
  }
  ~Tinyproxy() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::filesystem::remove(m_config);
  }
  bool started() const { return m_pid > 0; }
  int port() const { return m_port; }

 private:
  int m_port;
  pid_t m_pid = 0;
  std::filesystem::path m_config;
};

TEST(HttpProxy, FetchReachesTheServerThroughTheDesktopProxyWithNoCache) {
  if (!std::filesystem::exists("/usr/bin/tinyproxy")) {
    // Under CI a missing tinyproxy fails the test instead of skipping it.
    if (std::getenv("CI")) FAIL() << "tinyproxy is not installed";
    GTEST_SKIP() << "tinyproxy is not installed";
  }
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.started());
  RawHttpServer server(Reply{RawHttpServer::response(200, "through the proxy")});
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  std::string body;
  // Up to 50 tries, 100 ms apart, about five seconds in all; an empty body means the fetch failed,
  // most likely because tinyproxy was not yet listening.
  for (int attempt = 0; attempt < 50 && body.empty(); ++attempt) {  // until tinyproxy listens
    body = platform::fetch(server.url("/pan/ct.php?url=x"));
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, "through the proxy");
  ASSERT_FALSE(server.requests().empty());
  // The last request is the one that succeeded.
  const std::string request = server.requests().back();
  // Only "HTTP/1." is required, since the proxy may forward the request with a different minor
  // version.
  EXPECT_TRUE(request.starts_with("GET /pan/ct.php?url=x HTTP/1.")) << request;
  EXPECT_NE(request.find("\r\nVia: "), std::string::npos) << request;  // tinyproxy's mark
  EXPECT_NE(request.find("\r\nPragma: no-cache\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n"),
            std::string::npos);
}

}  // namespace
