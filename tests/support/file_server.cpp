#include "tests/support/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <stdexcept>

namespace test_support {
namespace {

// However a test goes, a server never outlives this.
constexpr auto max_lifetime = std::chrono::seconds(300);
// Bodies go out in 16 KiB pieces; with a rate set, each piece waits for its own due time.
constexpr std::size_t piece = 16 * 1024;

// The leading "\r\n" keeps the request line from matching, and a missing header and an empty one
// both give "".
std::string header(const std::string& request, const std::string& name) {
  std::smatch match;
  if (std::regex_search(request, match,
                        std::regex("\r\n" + name + ": *([^\r]*)\r\n", std::regex::icase)))
    return match[1];
  return {};
}

// Waits for `events` on `fd`, or for the peer to go, or the server to stop;
// false unless `events` came.
bool wait_for(int fd, short events, int wake_fd, int timeout_ms = 1000) {
  // The deadline counts from this call; the one-second poll timeout only sets how often it is
  // checked.
  const auto deadline = std::chrono::steady_clock::now() + max_lifetime;
  for (;;) {
    // POLLRDHUP shows the peer's half-close even while only POLLOUT is awaited.
    pollfd fds[2] = {{fd, static_cast<short>(events | POLLRDHUP), 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // The wake byte is never read, so once it is written every later wait in every thread returns
    // false at once.
    if (n < 0 || fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    // A request may still wait to be read behind the peer's end.
    if ((fds[0].revents & POLLRDHUP) && !(events & POLLIN)) return false;
    if (fds[0].revents & events) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// Sleeps until `until`, or returns false early when the peer goes or the
// server stops.
bool pause_until(int fd, int wake_fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    // Rounding up makes 0.3 ms left a 1 ms sleep, not an early return.
    if (left <= 0) return true;
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // Any event ends the pause, whether the peer leaves or the server stops.
    if (n != 0) return false;
  }
}

// A zero linger time makes the later close send RST, so the client sees a reset rather than a
// clean end.
void reset(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace

FileServer::FileServer(std::string contents, FileRules rules)
    : m_contents(std::move(contents)), m_rules(rules) {
  m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen_fd, 64) != 0 ||
      getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  m_port = ntohs(address.sin_port);
  if (pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last, once every descriptor it uses is open.
  m_acceptor = std::thread([this] { serve(); });
}

FileServer::~FileServer() {
  // The acceptor is joined before the handlers so that no handler is added to m_handlers while
  // they are joined.
  m_stopping = true;
  (void)!write(m_wake[1], "x", 1);
  m_acceptor.join();
  for (std::thread& handler : m_handlers) handler.join();
  close(m_listen_fd);
  close(m_wake[0]);
  close(m_wake[1]);
}

std::string FileServer::url(const std::string& object) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + object;
}

void FileServer::set_rules(const FileRules& rules) {
  std::lock_guard lock(m_mutex);
  m_rules = rules;
}

// XOR with 0xA5 changes every byte but keeps the length, so ranges of one version fit the other;
// 'A' (0x41) becomes 0xE4.
std::string FileServer::version_contents(bool second) const {
  if (!second) return m_contents;
  std::string other = m_contents;
  for (char& byte : other) byte = static_cast<char>(byte ^ 0xA5);
  return other;
}

std::string FileServer::contents() const {
  std::lock_guard lock(m_mutex);
  // change_at_request 0 means never; with 3, this gives the first version after two requests and
  // the second from the third on, as answer served them.
  return version_contents(m_rules.change_at_request != 0 &&
                          m_request_count >= m_rules.change_at_request);
}

std::string FileServer::etag() const {
  std::lock_guard lock(m_mutex);
  const bool second =
      m_rules.change_at_request != 0 && m_request_count >= m_rules.change_at_request;
  return second ? "\"v2\"" : "\"v1\"";
}

std::vector<SeenRequest> FileServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Connections are numbered from 1, and the number goes into each SeenRequest.
void FileServer::serve() {
  int number = 0;
  while (!m_stopping && wait_for(m_listen_fd, POLLIN, m_wake[0])) {
    const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++m_connections;
    ++number;
    std::lock_guard lock(m_mutex);
    m_handlers.emplace_back([this, fd, number] { handle(fd, number); });
  }
}

// Answers the requests of one connection until the client closes it, or an
// answer ends it.
void FileServer::handle(int fd, int number) {
  // Only header blocks are read; several pipelined requests in the buffer are answered in turn
  // before more is read.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string request = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      if (!answer(fd, number, request)) break;
      continue;
    }
    if (!wait_for(fd, POLLIN, m_wake[0])) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero means the client closed its side.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
}

// Sends one answer; false when the connection is to end.
bool FileServer::answer(int fd, int number, const std::string& request) {
  SeenRequest seen;
  seen.at = std::chrono::steady_clock::now();
  seen.range = header(request, "Range");
  seen.if_range = header(request, "If-Range");
  seen.cookie = header(request, "Cookie");
  seen.user_agent = header(request, "User-Agent");
  seen.referrer = header(request, "Referer");
  seen.accept_encoding = header(request, "Accept-Encoding");
  // The path is the request line's middle word: "GET /f HTTP/1.1" gives "/f".
  seen.path = request.substr(0, request.find("\r\n"));
  if (const auto space = seen.path.find(' '); space != std::string::npos)
    seen.path = seen.path.substr(space + 1, seen.path.rfind(' ') - space - 1);
  seen.connection = number;

  FileRules rules;
  std::string file;
  std::string etag;
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  bool cut_tenth = false;
  bool reset_it = false;
  bool cut_first = false;
  bool hang = false;
  std::string head;
  std::size_t index = 0;
  {
    std::lock_guard lock(m_mutex);
    rules = m_rules;
    ++m_request_count;
    // The count rises before the test, so the change_at_request-th request is the first to get the
    // second version.
    const bool second = rules.change_at_request != 0 && m_request_count >= rules.change_at_request;
    file = version_contents(second);
    etag = second ? "\"v2\"" : "\"v1\"";
    // These headers go into the 200, 206 and 416 answers alike.
    std::string validator = rules.send_etag ? "ETag: " + etag + "\r\n" : "";
    if (!rules.coding.empty() &&
        (rules.coding_always || seen.accept_encoding.find(rules.coding) != std::string::npos)) {
      file = rules.coded;
      seen.content_encoding = rules.coding;
      validator += "Content-Encoding: " + rules.coding + "\r\n";
    }
    std::smatch match;
    // Only "bytes=A-" and "bytes=A-B" count as ranges; a suffix such as "bytes=-500" or a list
    // gets the whole file as 200.
    const bool ranged = std::regex_match(seen.range, match, std::regex("bytes=([0-9]+)-([0-9]*)"));
    if (ranged) ++m_ranged_count;
    // If-Range holds only when absent or equal to the current ETag text; a date or an older tag
    // gets a 200.
    const bool if_range_holds = seen.if_range.empty() || seen.if_range == etag;
    // m_ranged_count also counts ranged requests answered 503, so the nth ranged request may be
    // silenced.
    if (ranged && rules.mute_ranged_request == m_ranged_count) {
      seen.status = 0;
    } else if (rules.max_active && m_active >= rules.max_active) {
      seen.status = 503;
      head = rules.busy_page ? "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                               "Content-Length: 0\r\n\r\n"
                             : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    } else if (ranged && rules.ranges && if_range_holds) {
      first = std::stoull(match[1]);
      // An open range runs to the file's last byte.
      last = match[2].length() ? std::stoull(match[2]) : file.size() - 1;
      // With shift 100, "bytes=1000-1999" is served as 900-1899, labelled so; a range from 0 is
      // left alone.
      if (first != 0 && rules.shift_ranges) {
        first -= std::min(first, rules.shift_ranges);
        // An open range still runs to the end; a closed one moves whole.
        if (match[2].length()) last -= std::min(last, rules.shift_ranges);
      }
      last = std::min(last, file.size() - 1);
      if (first >= file.size()) {
        seen.status = 416;
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(file.size()) + "\r\n" + validator + "Content-Length: 0\r\n\r\n";
      } else {
        seen.status = 206;
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
               "-" + std::to_string(last) + "/" +
               std::to_string(file.size() + rules.range_total_extra) + "\r\n" + validator +
               "Content-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
        // Only the first range not starting at 0 in this server's life is reset.
        if (rules.reset_range_after && first != 0 && !m_reset_done) reset_it = m_reset_done = true;
        if (rules.hang_ranged_request && m_ranged_count == rules.hang_ranged_request) hang = true;
      }
    } else {
      seen.status = 200;
      last = file.size() - 1;
      head = "HTTP/1.1 200 OK\r\n" + validator +
             (rules.announce_length ? "Content-Length: " + std::to_string(file.size()) + "\r\n"
                                    : "Connection: close\r\n") +
             "\r\n";
      if (rules.cut_first_after && seen.range.empty() && !m_first_cut_done)
        cut_first = m_first_cut_done = true;
    }
    if (seen.status == 200 || seen.status == 206) {
      // A new answer is cut to a tenth once cut_beyond answers already run.
      if (rules.cut_beyond && m_active >= rules.cut_beyond) cut_tenth = true;
      ++m_active;
      m_most_active = std::max(m_most_active.load(), m_active);
    }
    index = m_requests.size();
    m_requests.push_back(seen);
  }

  if (seen.status == 0) {
    // Silent until the client gives up.
    char ignored[4096];
    while (wait_for(fd, POLLIN, m_wake[0]) && recv(fd, ignored, sizeof ignored, 0) > 0) {
    }
    return false;
  }
  const bool body = seen.status == 200 || seen.status == 206;
  std::size_t length = body ? last - first + 1 : 0;
  // The connection is kept only when the client can tell where the body ends.
  bool keep = body && (seen.status == 206 || rules.announce_length);
  // A 100000-byte body becomes 10000 bytes, and never fewer than one.
  if (cut_tenth) length = std::max<std::size_t>(length / 10, 1), keep = false;
  if (reset_it) length = std::min(length, rules.reset_range_after), keep = false;
  if (cut_first) length = std::min(length, rules.cut_first_after), keep = false;
  // A hung answer sends at most 1024 bytes, then stays silent; it is closed without a reset.
  if (hang) length = std::min<std::size_t>(length, 1024);
  // A shortened first answer ends with a normal close, not a reset, so the client just sees too
  // few bytes.
  const bool abrupt = cut_tenth || reset_it;

  std::size_t sent = 0;
  bool whole = true;
  const auto start = std::chrono::steady_clock::now();
  // After POLLOUT the send does not block; MSG_NOSIGNAL turns a closed peer into an error instead
  // of SIGPIPE. Only body bytes are counted.
  auto send_bytes = [&](const char* data, std::size_t size, bool count) {
    for (std::size_t done = 0; done < size;) {
      if (!wait_for(fd, POLLOUT, m_wake[0])) return false;
      const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      if (count) sent += static_cast<std::size_t>(n), m_body_sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  whole = send_bytes(head.data(), head.size(), false);
  for (std::size_t at = 0; whole && at < length;) {
    const std::size_t size = std::min(piece, length - at);
    if (rules.rate) {
      // Paced from the answer's start, so that the rate holds on average.
      const auto due = start + std::chrono::microseconds((at + size) * 1000000 / rules.rate);
      if (!pause_until(fd, m_wake[0], due)) whole = false;
    }
    if (whole) whole = send_bytes(file.data() + first + at, size, true);
    at += size;
  }
  if (hang && whole) {
    // Silent from here on, until the client gives up.
    while (wait_for(fd, POLLIN, m_wake[0])) {
      char ignored[4096];
      if (recv(fd, ignored, sizeof ignored, 0) <= 0) break;
    }
    keep = false;
  }
  {
    std::lock_guard lock(m_mutex);
    // The record is reached by index, since other handlers may have grown the vector.
    if (body) --m_active;
    m_requests[index].body_sent = sent;
  }
  if (abrupt) reset(fd);
  return whole && keep;
}

}  // namespace test_support
