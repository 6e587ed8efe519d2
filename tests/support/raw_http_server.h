// A small HTTP server on 127.0.0.1 for tests: it records the exact bytes of
// every request and answers in scripted ways, including wrong ones.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct Reply {
  std::string bytes;     // sent as they are
  bool hang = false;     // then keep the connection open, sending nothing more
                         // (otherwise the server closes its side)
  bool endless = false;  // then keep sending "x" until the client closes
  // When set, `bytes` and then any endless "x" go out `trickle_bytes` at a
  // time with this pause before each piece, as from a slow server.
  std::chrono::milliseconds trickle{0};
  std::size_t trickle_bytes = 1;
  // The first bytes that go out at once all the same (a status line and
  // headers before a body that drips).
  std::size_t at_once = 0;
};

class RawHttpServer {
 public:
  // Answers each request with what `respond` returns for its raw bytes.
  // `port` 0 takes any free port.
  explicit RawHttpServer(std::function<Reply(const std::string& request)> respond, int port = 0);
  // Answers every request with the same reply.
  explicit RawHttpServer(Reply reply, int port = 0);
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;
  // Stops accepting and closes every connection still open.
  ~RawHttpServer();

  int port() const { return m_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string url(const std::string& object = "/") const { return "http://" + host() + object; }

  std::vector<std::string> requests() const;
  int connections() const { return m_connections; }
  // Connections whose client has closed them (or that the server closed).
  int closed_connections() const { return m_closed; }
  // Replies whose bytes were all sent (an endless one never is).
  int complete_replies() const { return m_complete; }

  // A complete HTTP/1.0 answer.
  static std::string response(int status, const std::string& body,
                              const std::string& extra_headers = "");
  // A 206 answer with the bytes of `file` from `from` to its end.
  static std::string partial_response(const std::string& file, std::size_t from,
                                      const std::string& extra_headers = "");
  // The 206 answer to the "Range: bytes=FIRST-[LAST]" of `request`, and the
  // size of its body; nothing when the request asks for no range.
  struct Ranged {
    std::string bytes;
    std::size_t body_size = 0;
  };
  static std::optional<Ranged> range_response(const std::string& file, const std::string& request,
                                              const std::string& extra_headers = "");

 private:
  void serve();
  void handle(int fd);

  std::function<Reply(const std::string&)> m_respond;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  std::atomic<int> m_closed{0};
  std::atomic<int> m_complete{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::vector<std::thread> m_handlers;
  std::thread m_acceptor;
};

// A local port that nothing listens on.
int unused_port();

}  // namespace test_support
