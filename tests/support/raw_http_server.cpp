/*
 * Serves loopback HTTP whose reply each test scripts. The acceptor thread takes connections and
 * starts one handler thread each. A handler reads a request head, records it, asks m_respond for a
 * Reply and sends it, which may be in pieces, without end, or without closing. A byte in the
 * m_wake pipe wakes every poll when the destructor stops the server, and every thread also gives
 * up after max_lifetime. Handler threads are joined only by the destructor.
 */
#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// However a test goes, a server never outlives this.
constexpr auto max_lifetime = std::chrono::seconds(120);

// Port 0 lets the kernel choose; getsockname reads the bound port back into `port`.
int listen_on_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits until `fd` has one of `events` (POLLIN, POLLOUT) or an error to
// report; false when the server stops or time runs out.
bool wait_for(int fd, short events, int wake_fd, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
  // Once the wake pipe is readable this is false, even when `fd` is ready too.
  return (fds[1].revents == 0) && (fds[0].revents != 0);
}

// Waits until `until`; false when the server stops first.
bool pause(int wake_fd, std::chrono::steady_clock::time_point until) {
  pollfd wake = {wake_fd, POLLIN, 0};
  for (auto left = until - std::chrono::steady_clock::now(); left.count() > 0;
       left = until - std::chrono::steady_clock::now()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Any poll result but a timeout means the wake pipe, so the pause ends early. The rounded-up
    // timeout keeps the loop from spinning on a sub-millisecond rest.
    if (poll(&wake, 1, static_cast<int>(ms)) != 0) return false;
  }
  return true;
}

}  // namespace

RawHttpServer::RawHttpServer(std::function<Reply(const std::string&)> respond, int port)
    : m_respond(std::move(respond)), m_port(port) {
  m_listen_fd = listen_on_loopback(m_port);
  if (pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  m_acceptor = std::thread([this] { serve(); });
}

RawHttpServer::RawHttpServer(Reply reply, int port)
    : RawHttpServer([reply](const std::string&) { return reply; }, port) {}

// The wake byte is never read, so the pipe stays readable and every later poll in every thread
// sees it. The acceptor is joined first because it is the one adding to m_handlers.
RawHttpServer::~RawHttpServer() {
  m_stopping = true;
  (void)!write(m_wake[1], "x", 1);
  m_acceptor.join();
  for (std::thread& handler : m_handlers) handler.join();
  close(m_listen_fd);
  close(m_wake[0]);
  close(m_wake[1]);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Each of `extra_headers` must end with CRLF. For example, response(404, "no") gives "HTTP/1.0 404
// Scripted\r\nContent-Length: 2\r\n\r\nno".
std::string RawHttpServer::response(int status, const std::string& body,
                                    const std::string& extra_headers) {
  return "HTTP/1.0 " + std::to_string(status) +
         " Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "\r\n" + body;
}

// Sends the file from `from` to its end. For a file "abcdef" and from 2 it gives "bytes 2-5/6"
// with Content-Length 4.
std::string RawHttpServer::partial_response(const std::string& file, std::size_t from,
                                            const std::string& extra_headers) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) +
         "\r\nContent-Length: " + std::to_string(file.size() - from) + "\r\n" + extra_headers +
         "\r\n" + file.substr(from);
}

std::optional<RawHttpServer::Ranged> RawHttpServer::range_response(
    const std::string& file, const std::string& request, const std::string& extra_headers) {
  const auto at = request.find("\r\nRange: bytes=");
  if (at == std::string::npos || file.empty()) return std::nullopt;
  // 15 is the length of "\r\nRange: bytes=". For "abcdef", "bytes=1-3" gives 1-3, size 3;
  // "bytes=2-" gives 2-5, size 4; "bytes=9-" gives nullopt.
  const char* text = request.c_str() + at + 15;
  char* end = nullptr;
  const std::size_t first = std::strtoull(text, &end, 10);
  std::size_t last = file.size() - 1;
  if (*end == '-' && end[1] >= '0' && end[1] <= '9')
    last = std::min<std::size_t>(last, std::strtoull(end + 1, nullptr, 10));
  if (first > last) return std::nullopt;
  const std::size_t size = last - first + 1;
  return Ranged{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                    "-" + std::to_string(last) + "/" + std::to_string(file.size()) +
                    "\r\nContent-Length: " + std::to_string(size) + "\r\n" + extra_headers +
                    "\r\n" + file.substr(first, size),
                size};
}

void RawHttpServer::serve() {
  const auto deadline = std::chrono::steady_clock::now() + max_lifetime;
  while (!m_stopping && wait_for(m_listen_fd, POLLIN, m_wake[0], deadline)) {
    const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop waits for the next connection.
    if (fd < 0) continue;
    ++m_connections;
    m_handlers.emplace_back([this, fd] { handle(fd); });
  }
}

// The request is recorded even when only part of its head came before EOF, a stop or the deadline.
void RawHttpServer::handle(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + max_lifetime;
  std::string request;
  char buffer[4096];
  // A GET has no body: the request ends with its blank line.
  while (request.find("\r\n\r\n") == std::string::npos &&
         wait_for(fd, POLLIN, m_wake[0], deadline)) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
  }
  const Reply reply = m_respond(request);
  // Trickled pieces are at least one byte so the loop advances. Without trickle the rest goes out
  // in one piece.
  const auto piece_size = reply.trickle.count() > 0 ? std::max<std::size_t>(reply.trickle_bytes, 1)
                                                    : reply.bytes.size();
  // Sends `bytes` whole, or in pieces with a pause before each when the
  // reply trickles; false when the client is gone or the server stops.
  auto send_all = [&](const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // A pause that would run past the deadline ends sending, as a stop does.
      if (reply.trickle.count() > 0 &&
          (std::chrono::steady_clock::now() + reply.trickle > deadline ||
           !pause(m_wake[0], std::chrono::steady_clock::now() + reply.trickle)))
        return false;
      const std::size_t end = std::min(bytes.size(), sent + piece_size);
      while (sent < end) {
        const ssize_t n = send(fd, bytes.data() + sent, end - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
      }
    }
    return true;
  };
  // The first `at_once` bytes go out before any pause, so a test can have the head arrive whole
  // and the body trickle.
  const std::size_t at_once = std::min(reply.at_once, reply.bytes.size());
  bool sent_at_once = true;
  for (std::size_t sent = 0; sent < at_once && sent_at_once;) {
    const ssize_t n = send(fd, reply.bytes.data() + sent, at_once - sent, MSG_NOSIGNAL);
    sent_at_once = n > 0;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // m_complete counts only replies that are not endless and were sent whole.
  if (sent_at_once && send_all(reply.bytes.substr(at_once)) && !reply.endless) ++m_complete;
  if (reply.endless && reply.trickle.count() > 0) {
    const std::string piece(piece_size, 'x');
    while (send_all(piece)) {
    }
  } else if (reply.endless) {
    const std::string filler(16 * 1024, 'x');
    while (wait_for(fd, POLLOUT, m_wake[0], deadline) &&
           send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
  }
  // A hanging reply keeps the write side open, so the client never sees the response end.
  if (!reply.hang) shutdown(fd, SHUT_WR);
  // Wait for the client to close its side: that is how a test sees that the
  // connection ended with the fetch.
  while (wait_for(fd, POLLIN, m_wake[0], deadline) && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
  ++m_closed;
}

// Binds port 0, reads the kernel's choice and closes, leaving a port that was free at that moment.
int unused_port() {
  int port = 0;
  const int fd = listen_on_loopback(port);
  close(fd);
  return port;
}

}  // namespace test_support
