// A file server on 127.0.0.1 for download tests: HTTP/1.1 with persistent
// connections and byte ranges, and the ways real servers limit, break or
// change what they serve, set by the test.  It records what it was asked
// and what it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct FileRules {
  bool ranges = true;           // a Range gets a 206; otherwise every answer is a 200
  bool announce_length = true;  // a 200 says its Content-Length (else it ends by closing)
  // Each answer's body goes out at this many bytes per second (0: as fast
  // as the connection takes it).
  std::size_t rate = 0;
  // A request that finds this many answers under way gets a 503 (0: none).
  int max_active = 0;
  // That 503 comes with a web page saying so, as nginx's does.
  bool busy_page = false;
  // A request that finds this many answers under way is answered, and its
  // connection reset after a tenth of the body (0: none).
  int cut_beyond = 0;
  // The first answer to a Range that does not start at 0 is reset after
  // this many body bytes (0: none).
  std::size_t reset_range_after = 0;
  // The first answer without a Range (the first transfer) ends, closing the
  // connection, after this many body bytes (0: it is whole).
  std::size_t cut_first_after = 0;
  // From the request of this number on (1 for the first), the file is
  // another version: other bytes and another ETag (0: never).
  int change_at_request = 0;
  // Ranged answers state a whole length this much longer than the file.
  std::size_t range_total_extra = 0;
  // The answer to the ranged request of this number (1 for the first) sends
  // its headers and a little of its body, then nothing more (0: none).
  int hang_ranged_request = 0;
  // The ranged request of this number is never answered (0: none).
  int mute_ranged_request = 0;
  bool send_etag = true;
  // Ranges not starting at 0 are answered from this many bytes earlier, as
  // the Content-Range then says (0: where asked).
  std::size_t shift_ranges = 0;
  // The file under a content coding (`coding`, e.g. "gzip"): a request
  // whose Accept-Encoding names the coding gets these bytes with a
  // Content-Encoding header, its ranges counted in them; with
  // `coding_always`, every request does, whatever it accepts.
  std::string coding{};
  std::string coded{};
  bool coding_always = false;
};

// One request as the server saw it.
struct SeenRequest {
  std::string range;     // the Range header's value, or empty
  std::string if_range;  // the If-Range header's value, or empty
  std::string cookie;
  std::string user_agent;
  std::string referrer;
  std::string path;  // of the request line, with its query
  std::string accept_encoding;
  std::string content_encoding;  // what the answer said, or empty
  int status = 0;
  std::size_t body_sent = 0;
  int connection = 0;                        // the number of the connection it came on, from 1
  std::chrono::steady_clock::time_point at;  // when its head had arrived
};

class FileServer {
 public:
  explicit FileServer(std::string contents, FileRules rules = {});
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  // Stops accepting and closes every connection still open.
  ~FileServer();

  std::string url(const std::string& object = "/file.bin") const;
  void set_rules(const FileRules& rules);

  // The file as the server has it now (the other version once it changed).
  std::string contents() const;
  std::string etag() const;
  std::size_t body_bytes_sent() const { return m_body_sent; }
  int connections() const { return m_connections; }
  // The most 200 and 206 answers under way at once.
  int most_active() const { return m_most_active; }

  std::vector<SeenRequest> requests() const;

 private:
  struct Answer;
  void serve();
  void handle(int fd, int number);
  bool answer(int fd, int number, const std::string& request);
  std::string version_contents(bool second) const;

  std::string m_contents;
  FileRules m_rules;
  int m_listen_fd = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  std::atomic<std::size_t> m_body_sent{0};
  std::atomic<int> m_most_active{0};

  mutable std::mutex m_mutex;  // guards what follows
  int m_active = 0;
  int m_request_count = 0;
  int m_ranged_count = 0;
  bool m_reset_done = false;
  bool m_first_cut_done = false;
  std::vector<SeenRequest> m_requests;
  std::vector<std::thread> m_handlers;
  std::thread m_acceptor;
};

}  // namespace test_support
