// The local resolver and file host, asked over real HTTP: its share pages,
// its answers, and the direct addresses it gives, which expire, answer
// ranges and are paced and limited as a file host's are.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/test_files.h"
#include "tools/resolver/share_server.h"

namespace {

using test_support::random_bytes;

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:`port` from the loopback address `from`, or -1.
int connect_from(const char* from, int port) {
  // The socket is bound to `from` before it connects, so the server sees that address as the
  // client's; the port stays 0, so the kernel picks a free one.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Either step failing closes the socket and gives -1, so callers only have to check `fd >= 0`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The whole answer as bytes, headers untouched: httplib's client decodes
// percent escapes in header values.
std::string raw_request(int port, const std::string& method, const std::string& target,
                        const char* from = "127.0.0.1") {
  const int fd = connect_from(from, port);
  std::string answer;
  if (fd >= 0) {
    // An HTTP/1.0 request without keep-alive lets the server close the connection after one
    // answer, and the read loop below ends when `recv` returns 0 at that close.
    const std::string request = method + " " + target + " HTTP/1.0\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    close(fd);
  }
  return answer;
}

// A GET whose answer is read as far as its headers and then left open, so
// that the transfer stays under way until the object goes.
class OpenTransfer {
 public:
  OpenTransfer(int port, const std::string& target, const char* from = "127.0.0.1")
      : m_fd(connect_from(from, port)) {
    if (m_fd < 0) return;
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    (void)!send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reading stops once the blank line that ends the headers is in `m_head`. Body bytes from the
    // same `recv` stay there, and the rest is left unread in the socket, so a paced transfer stays
    // under way.
    for (ssize_t n; m_head.find("\r\n\r\n") == std::string::npos &&
                    (n = recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
      m_head.append(buffer, n);
  }
  OpenTransfer(const OpenTransfer&) = delete;
  OpenTransfer& operator=(const OpenTransfer&) = delete;
  // Closing the descriptor ends the transfer from the client's side; dropping an object is how a
  // test frees one of the server's connection slots.
  ~OpenTransfer() {
    if (m_fd >= 0) close(m_fd);
  }
  // Only the status line is checked; the server answers as HTTP/1.1 even to these HTTP/1.0
  // requests.
  bool ok() const { return m_head.starts_with("HTTP/1.1 200 "); }
  // The status line and headers, and whatever came with them.
  const std::string& head() const { return m_head; }
  // Reads until the server closes the connection; how many bytes came.
  std::size_t read_to_end() {
    // The count starts from the header bytes already read, so it is the whole answer and not just
    // the body.
    std::size_t total = m_head.size();
    char buffer[65536];
    for (ssize_t n; (n = recv(m_fd, buffer, sizeof buffer, 0)) > 0;) total += n;
    return total;
  }

 private:
  int m_fd;
  std::string m_head;
};

// Asks `ask` every 50 ms until it says yes; false after `limit`.
template <typename Ask>
bool poll_until(Ask ask, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline is fixed once. `ask` is tried before any sleep, so a condition that already holds
  // returns at once; with the default 30 s that is about 600 tries.
  const auto end = Clock::now() + limit;
  while (!ask()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name, so each test, and each
    // concurrent run, works in its own folder.
    folder = std::filesystem::temp_directory_path() /
             ("valdrune-share-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder / "sub");
    // The length is given because the bytes contain a NUL; the `const char*` constructor alone
    // would stop at it and write only "%PDF".
    std::ofstream(folder / "report 2024.pdf", std::ios::binary) << std::string("%PDF\0data", 9);
    std::ofstream(folder / "digits.txt", std::ios::binary) << "0123456789";
    // `outside.txt` sits beside the shared folder, not in it, so tests can check that paths with
    // ".." never reach it.
    std::ofstream(folder.parent_path() / "outside.txt") << "not shared";
    // Default settings; a test that needs others calls `start` again, which stops this server
    // first.
    start({});
  }
  void TearDown() override {
    // The server is stopped and joined before its folder is removed, so no request is still
    // reading from it.
    stop();
    std::filesystem::remove_all(folder);
    std::filesystem::remove(folder.parent_path() / "outside.txt");
  }

  // A new server with `settings` in place of the one running.
  void start(const resolver::ShareSettings& settings) {
    // Only one server thread ever runs, and `bind(0)` lets the system choose the port that
    // `client` and `base()` then use.
    stop();
    server = std::make_unique<resolver::ShareServer>(folder, settings);
    port = server->bind(0);
    ASSERT_GT(port, 0);
    // `run` blocks, so it gets its own thread; `stop` calls the server's `stop` and then joins
    // that thread.
    thread = std::thread([this] { server->run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void stop() {
    // Because the thread is no longer joinable after a join, a second `stop`, such as TearDown
    // after a test that stopped the server itself, does nothing.
    if (!thread.joinable()) return;
    server->stop();
    thread.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The direct address the resolver gives for `name`'s share page, without
  // its scheme and host.
  std::string resolve(const std::string& name) {
    // The answer's body is a full address, `base()` followed by the path; cutting off
    // `base().size()` characters leaves the path that `client` can ask for.
    const auto answer = client->Get("/pan/ct.php?url=" + server->share_page(name));
    EXPECT_TRUE(answer && answer->status == 200) << name;
    return answer ? answer->body.substr(base().size()) : std::string();
  }
  void write_file(const std::string& name, const std::string& contents) {
    std::ofstream(folder / name, std::ios::binary) << contents;
  }

  std::filesystem::path folder;
  std::unique_ptr<resolver::ShareServer> server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ShareServerTest, SharePageNamesTheFile) {
  // The space in the name is escaped as %20 in the page's path.
  EXPECT_EQ(server->share_page("report 2024.pdf"), base() + "/s/report%202024.pdf");
  const auto page = client->Get("/s/report%202024.pdf");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>report 2024.pdf</h1>"), std::string::npos);
  EXPECT_EQ(client->Get("/s/missing.pdf")->status, 404);
}

TEST_F(ShareServerTest, ResolvesASharePageToASignedAddressThatServesTheFile) {
  // As the program sends it: the page address unescaped after "url=".
  const auto answer = client->Get("/pan/ct.php?url=" + base() + "/s/report%202024.pdf");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(answer->body, parts,
                               std::regex(R"((.*)/files/report%202024\.pdf\?expires=(\d+)&sig=)"
                                          R"([0-9a-f]{64})")))
      << answer->body;
  // The first group must be exactly `base()`, so the address names this server's own host and
  // port.
  EXPECT_EQ(parts[1], base());
  // Ten minutes from now by default.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Five seconds of slack cover the time between the server signing and this clock being read.
  EXPECT_NEAR(std::stoll(parts[2]), now + 600, 5);

  const std::string address = answer->body.substr(base().size());
  const auto file = client->Get(address);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, std::string("%PDF\0data", 9));
  EXPECT_EQ(file->get_header_value("Content-Length"), "9");
  EXPECT_EQ(file->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(std::regex_match(file->get_header_value("ETag"), std::regex(R"("[0-9a-f-]+")")));
  EXPECT_TRUE(std::regex_match(file->get_header_value("Last-Modified"),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} )"
                                          R"(\d\d:\d\d:\d\d GMT)")));
  // The header is read raw so that the escaped `filename*` form is seen exactly as the server sent
  // it.
  EXPECT_NE(raw_request(port, "GET", address)
                .find("\r\nContent-Disposition: attachment; filename=\"report 2024.pdf\"; "
                      "filename*=UTF-8''report%202024.pdf\r\n"),
            std::string::npos);

  // HEAD must give the same length and ETag as GET, with an empty body.
  const auto head = client->Head(address);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "9");
  EXPECT_EQ(head->get_header_value("ETag"), file->get_header_value("ETag"));
  EXPECT_EQ(head->body, "");
}

TEST_F(ShareServerTest, ALargeFileComesByteForByte) {
  // 3 × 1048576 + 17 = 3145745 bytes.
  const std::string contents = random_bytes(3 * 1024 * 1024 + 17);
  write_file("large.bin", contents);
  const auto file = client->Get(resolve("large.bin"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  // `EXPECT_TRUE(==)` rather than `EXPECT_EQ`, so a failure does not print megabytes of bytes.
  EXPECT_TRUE(file->body == contents);
}

TEST_F(ShareServerTest, AnswersAnUnknownPageWith404AndHtml) {
  for (const std::string page : {"", "https://pan.example/s/missing.pdf", "no share at all",
                                 "http://x/s/..", "http://x/s/sub"}) {
    // Unlike `resolve`, these pages are escaped, so the odd ones reach the server as sent; each
    // must give 404 with an HTML body.
    const auto answer = client->Get("/pan/ct.php?url=" + httplib::detail::encode_query_param(page));
    ASSERT_TRUE(answer) << page;
    EXPECT_EQ(answer->status, 404) << page;
    EXPECT_NE(answer->body.find("<html>"), std::string::npos) << page;
  }
}

TEST_F(ShareServerTest, ServesNothingOutsideTheFolder) {
  // `file_address` signs whatever name it is given, so these requests pass the signature check and
  // only the server's path check can turn them away.
  const auto signed_path = [&](const std::string& name) {
    return server->file_address(name).substr(base().size());
  };
  for (const std::string& path :
       {signed_path("../outside.txt"), signed_path(".."), signed_path("sub"),
        signed_path("missing"), std::string("/s/..%2Foutside.txt")}) {
    const auto answer = client->Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    // The 404 must also leak nothing of the file outside the folder.
    EXPECT_EQ(answer->body.find("not shared"), std::string::npos) << path;
  }
}

TEST_F(ShareServerTest, AnAddressExpiresAndTheResolverGivesAFreshOne) {
  start({.link_lifetime = std::chrono::seconds(2)});
  const std::string address = resolve("digits.txt");
  // Valid for at least the second that remains of its two.
  EXPECT_EQ(client->Get(address)->status, 200);

  std::string expired;
  // Polled rather than waited on once, since the address stops working at some point within the
  // next two seconds.
  ASSERT_TRUE(poll_until([&] {
    expired = raw_request(port, "GET", address);
    return !expired.starts_with("HTTP/1.1 200 ");
  }));
  EXPECT_TRUE(expired.starts_with("HTTP/1.1 403 ")) << expired;
  EXPECT_NE(expired.find("\r\nContent-Type: text/html"), std::string::npos);
  EXPECT_NE(expired.find("<html>"), std::string::npos);
  EXPECT_EQ(expired.find("0123456789"), std::string::npos);

  // A new resolve signs a new expiry, so the same file is served again.
  const auto fresh = client->Get(resolve("digits.txt"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->body, "0123456789");
}

TEST_F(ShareServerTest, AnAddressThatWasAlteredIsRefused) {
  const std::string address = resolve("digits.txt");
  const auto query = address.find('?');
  // The expiry is taken as ten characters, the width of Unix seconds for present-day times.
  const std::string expires = address.substr(address.find("expires=") + 8, 10);
  const std::string signature = address.substr(address.find("sig=") + 4);
  std::string flipped = signature;
  // Switching the first character between '0' and '1' always changes the signature.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  std::string upper = signature;
  // Upper-case hex holds the same value as the signature; it must still be refused.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same name and query signed by another server, whose key differs.
  resolver::ShareServer other(folder);
  const std::string foreign = other.file_address("digits.txt");

  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"later expiry", address.substr(0, query) + "?expires=" +
                           std::to_string(std::stoll(expires) + 3600) + "&sig=" + signature},
      {"changed signature", address.substr(0, query) + "?expires=" + expires + "&sig=" + flipped},
      {"upper-case signature", address.substr(0, query) + "?expires=" + expires + "&sig=" + upper},
      {"another file", "/files/report%202024.pdf" + address.substr(query)},
      {"no signature", address.substr(0, query) + "?expires=" + expires},
      {"no expiry", address.substr(0, query) + "?sig=" + signature},
      {"no query", address.substr(0, query)},
      {"expiry not a number",
       address.substr(0, query) + "?expires=" + expires + "x&sig=" + signature},
      {"another server's key", foreign.substr(foreign.find("/files/"))},
  };
  // The unaltered address is served, so each 403 below comes from the alteration alone.
  EXPECT_EQ(client->Get(address)->status, 200);
  for (const auto& c : cases) {
    const auto answer = client->Get(c.path);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 403) << c.what << ": " << c.path;
    EXPECT_NE(answer->body.find("<html>"), std::string::npos) << c.what;
  }
}

TEST_F(ShareServerTest, AnswersRangesAndIfRange) {
  const std::string address = resolve("digits.txt");
  // The ETag and Last-Modified from HEAD serve as If-Range validators below.
  const auto whole = client->Head(address);
  ASSERT_TRUE(whole);
  const std::string etag = whole->get_header_value("ETag");
  const std::string date = whole->get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(date.empty());

  const struct {
    std::string range, if_range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", "", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=9-9", "", 206, "9", "bytes 9-9/10"},
      {"bytes=0-1,4-5", "", 200, "0123456789", ""},
      {"bytes=2-4", etag, 206, "234", "bytes 2-4/10"},
      {"bytes=2-4", date, 206, "234", "bytes 2-4/10"},
      {"bytes=2-4", "\"another\"", 200, "0123456789", ""},
      {"bytes=2-4", "W/" + etag, 200, "0123456789", ""},
      {"bytes=2-4", "Thu, 01 Jan 1970 00:00:00 GMT", 200, "0123456789", ""},
      {"bytes=10-", "", 416, "", "bytes */10"},
      {"bytes=10-20", "", 416, "", "bytes */10"},
      {"bytes=-0", "", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " If-Range: " + c.if_range);
    httplib::Headers headers{{"Range", c.range}};
    if (!c.if_range.empty()) headers.emplace("If-Range", c.if_range);
    const auto answer = client->Get(address, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.content_range);
    // A 416 answer's body and length are not checked.
    if (c.status == 416) continue;
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(answer->get_header_value("ETag"), etag);
  }

  // HEAD honours Range as GET does: 206, the range's length and its Content-Range.
  const auto head = client->Head(address, {{"Range", "bytes=3-5"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->get_header_value("Content-Length"), "3");
  EXPECT_EQ(head->get_header_value("Content-Range"), "bytes 3-5/10");
}

TEST_F(ShareServerTest, AnotherVersionOfTheFileHasAnotherETag) {
  const std::string address = resolve("digits.txt");
  const std::string old_etag = client->Head(address)->get_header_value("ETag");
  // The same length, and a modification time that differs for certain.
  write_file("digits.txt", "abcdefghij");
  std::filesystem::last_write_time(
      folder / "digits.txt",
      std::filesystem::last_write_time(folder / "digits.txt") + std::chrono::seconds(5));

  // The old ETag in If-Range no longer matches, so the range is ignored and the new file comes
  // whole.
  const auto answer = client->Get(address, {{"Range", "bytes=2-4"}, {"If-Range", old_etag}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "abcdefghij");
  EXPECT_NE(answer->get_header_value("ETag"), old_etag);
}

TEST_F(ShareServerTest, PastTheConnectionLimitAClientIsTurnedAwayAtOnce) {
  // Slow enough that the open transfers last the whole test.
  start({.rate = 16 * 1024, .max_connections = 3});
  write_file("large.bin", random_bytes(4 * 1024 * 1024));
  const std::string address = resolve("large.bin");

  // Kept as pointers because OpenTransfer cannot be copied, and so that one can be dropped later.
  std::vector<std::unique_ptr<OpenTransfer>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<OpenTransfer>(port, address));
    ASSERT_TRUE(open.back()->ok()) << i;
  }
  // A fourth transfer from the same address gets 503 at once, with an HTML body, rather than
  // waiting for a slot.
  const OpenTransfer refused(port, address);
  EXPECT_TRUE(refused.head().starts_with("HTTP/1.1 503 ")) << refused.head();
  EXPECT_NE(refused.head().find("\r\nContent-Type: text/html"), std::string::npos);
  EXPECT_TRUE(raw_request(port, "HEAD", address).starts_with("HTTP/1.1 503 "));
  // The limit is the file host's: resolving still works, and another
  // client address has its own count.
  EXPECT_EQ(client->Get("/pan/ct.php?url=" + server->share_page("digits.txt"))->status, 200);
  EXPECT_TRUE(OpenTransfer(port, address, "127.0.0.2").ok());

  // Dropping one transfer closes its socket; the server frees the slot only when it sees the
  // close, hence the polling.
  open.pop_back();
  EXPECT_TRUE(
      poll_until([&] { return raw_request(port, "HEAD", address).starts_with("HTTP/1.1 200 "); }));
}

TEST_F(ShareServerTest, TheRateLimitSlowsATransfer) {
  start({.rate = 512 * 1024});
  const std::string contents = random_bytes(1024 * 1024);
  write_file("paced.bin", contents);
  const std::string address = resolve("paced.bin");

  // The time covers the whole GET, from request to last byte.
  const auto begin = Clock::now();
  const auto file = client->Get(address);
  const auto elapsed = Clock::now() - begin;
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->body == contents);
  // Two seconds at that rate; a correct server never takes less than 1.5.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

TEST_F(ShareServerTest, StoppingEndsTheTransfersItPaces) {
  // Four minutes' worth at this rate.
  start({.rate = 16 * 1024});
  // At 16 KiB a second, 4 MiB takes 256 s, far longer than the test runs.
  const std::size_t size = 4 * 1024 * 1024;
  write_file("large.bin", random_bytes(size));
  OpenTransfer transfer(port, resolve("large.bin"));
  ASSERT_TRUE(transfer.ok());
  // `stop` must return while the transfer is still being paced, and it closes that connection.
  stop();
  // `read_to_end` counts header bytes too, so this holds only if the body fell short of the file
  // by more than the header's length.
  EXPECT_LT(transfer.read_to_end(), size);
}

}  // namespace
