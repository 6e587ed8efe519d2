// The HTTP fetch against a real server on 127.0.0.1: what reaches the wire,
// and what comes back for each way a server may answer.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "platform/http/http_fetch.h"
#include "tests/support/raw_http_server.h"

namespace {

using platform::fetch;
using platform::FetchLimits;
using test_support::RawHttpServer;
using test_support::Reply;

// A 200 reply whose body is an address; tests that expect a successful fetch compare its result
// with this body.
const std::string ok_reply = RawHttpServer::response(200, "http://files.example/f.zip");

std::string request_line(const std::string& request) {
  // Everything before the first CRLF. If there is no CRLF, find returns npos and substr keeps the
  // whole string.
  return request.substr(0, request.find("\r\n"));
}

// Header lines in order, without the request line and the blank line.
std::vector<std::string> header_lines(const std::string& request) {
  std::vector<std::string> lines;
  // The +2 skips the CRLF that ends the request line.
  std::size_t start = request.find("\r\n") + 2;
  for (std::size_t end; (end = request.find("\r\n", start)) != std::string::npos && end != start;
       start = end + 2)
    lines.push_back(request.substr(start, end - start));
  return lines;
}

// Waits a little for the client to close what it opened.
bool all_connections_closed(const RawHttpServer& server) {
  // Polls at most 200 times, 10 ms apart, so it waits about two seconds before giving up.
  for (int i = 0; i < 200 && server.closed_connections() < server.connections(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.closed_connections() == server.connections();
}

// Each test starts with a new client session: no cookies from another test.
class HttpFetch : public ::testing::Test {
 protected:
  // Ending the session here drops cookies such as the one SendsBackCookiesThatThisRunReceived
  // sets, so they cannot reach a later test's requests.
  void TearDown() override { platform::end_http_session(); }
};

TEST_F(HttpFetch, SendsExactlyTheRequestTheResolverExpects) {
  RawHttpServer server(Reply{ok_reply});
  EXPECT_EQ(fetch(server.url("/pan/ct.php?url=https://pan.example/s/1a2b")),
            "http://files.example/f.zip");

  // Exactly one request: the fetch neither retries nor sends anything first.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_EQ(request_line(request), "GET /pan/ct.php?url=https://pan.example/s/1a2b HTTP/1.0");
  const std::vector<std::string> expected = {
      "Host: " + server.host(),
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)",
      "Accept: */*",
  };
  // Comparing whole vectors checks both the order and that no other header (Cookie, Connection and
  // so on) is sent.
  EXPECT_EQ(header_lines(request), expected);
  // The client has closed its end by itself, even though the server replied with HTTP/1.0.
  EXPECT_TRUE(all_connections_closed(server));
}

struct ObjectCase {
  const char* name;
  std::string object;  // what follows the host in the address
  std::string target;  // what the request line must carry
};

class RequestTarget : public HttpFetch, public ::testing::WithParamInterface<ObjectCase> {};

// Makes gtest print only the case name instead of the struct's raw bytes.
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.name; }

TEST_P(RequestTarget, IsTheObjectCutAtHashWithOnlyUnsafeBytesEscaped) {
  RawHttpServer server(Reply{ok_reply});
  // The returned body is ignored; only what reached the wire is checked.
  fetch(server.url(GetParam().object));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(request_line(server.requests()[0]), "GET " + GetParam().target + " HTTP/1.0");
  // Whatever the address held, the request has its three headers and no more.
  EXPECT_EQ(header_lines(server.requests()[0]).size(), 3u);
}

// Sixteen bytes long, so the LongestObject case pads it with 2031 x's to reach 2047 bytes in all.
const std::string prefix = "/pan/ct.php?url=";

// Query characters and existing %XX escapes pass through unchanged. Space, tab, CR, LF, DEL and
// each byte above 127 become uppercase %XX. A CRLF in the address therefore cannot start a header.
// 2047 bytes is the longest object accepted; 2048 is refused in the next test.
INSTANTIATE_TEST_SUITE_P(
    Addresses, RequestTarget,
    ::testing::Values(
        ObjectCase{"EmptyPage", prefix, prefix},
        ObjectCase{"HashPartNotSent", prefix + "http://p.example/s/1#top",
                   prefix + "http://p.example/s/1"},
        ObjectCase{"QueryCharactersUnchanged", prefix + "a&b=c+d%41", prefix + "a&b=c+d%41"},
        ObjectCase{"SpaceEscaped", prefix + "my file", prefix + "my%20file"},
        ObjectCase{"NonAsciiEscaped", prefix + "文件", prefix + "%E6%96%87%E4%BB%B6"},
        ObjectCase{"LineBreakCannotStartAHeader", prefix + "x\r\nX-Injected: 1",
                   prefix + "x%0D%0AX-Injected:%201"},
        ObjectCase{"ControlBytesAndDelEscaped", prefix + "a\tb\x7f", prefix + "a%09b%7F"},
        ObjectCase{"LongestObject", prefix + std::string(2047 - prefix.size(), 'x'),
                   prefix + std::string(2047 - prefix.size(), 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpFetch, SendsNothingForAddressesThatCannotBeSplit) {
  RawHttpServer server(Reply{ok_reply});
  const std::string base = server.url();  // ends in "/"
  const std::string authority = "http://" + server.host();
  const std::map<std::string, std::string> addresses = {
      {"empty", ""},
      {"object of 2048", authority + prefix + std::string(2048 - prefix.size(), 'x')},
      {"object of 2048 counted before the # cut",
       authority + prefix + std::string(2040 - prefix.size(), 'x') + "#fragment"},
      {"host of 256", "http://" + std::string(256, 'h') + "/"},
      {"user name of 128", "http://" + std::string(128, 'u') + "@" + server.host() + "/"},
      {"password of 128", "http://u:" + std::string(128, 'p') + "@" + server.host() + "/"},
      {"no scheme", server.host() + "/"},
      {"other scheme", "file:///etc/hostname"},
      {"no host", "http:///path"},
      {"bad port", "http://127.0.0.1:99999/"},
      {"line break in host", "http://127.0.0.1\r\nX: y/"},
  };
  // The map runs in key order; the case name is printed only when a case fails.
  for (const auto& [name, address] : addresses) EXPECT_EQ(fetch(address), "") << name;
  EXPECT_EQ(server.connections(), 0);
}

// 127 bytes is one under the 128 that the previous test refuses.
TEST_F(HttpFetch, SendsCredentialsOfTheLongestAllowedLength) {
  RawHttpServer server(Reply{ok_reply});
  const std::string user(127, 'u'), password(127, 'p');
  EXPECT_NE(fetch("http://" + user + ":" + password + "@" + server.host() + "/"), "");
  ASSERT_EQ(server.requests().size(), 1u);
  // The credentials from the address travel as a Basic Authorization header.
  EXPECT_NE(server.requests()[0].find("Authorization: Basic "), std::string::npos);
}

struct AnswerCase {
  const char* name;
  Reply reply;
  std::string body;  // what the fetch must return
};

class Answer : public HttpFetch, public ::testing::WithParamInterface<AnswerCase> {};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// The one-second stall bound keeps the stalled cases short. The body comes back whatever the
// status: 404 and 500 pages are returned, not an empty string.
TEST_P(Answer, ReturnsTheBodyBytesReadWhateverTheOutcome) {
  RawHttpServer server(GetParam().reply);
  EXPECT_EQ(fetch(server.url(prefix + "x"), FetchLimits{.stall_timeout = std::chrono::seconds(1)}),
            GetParam().body);
  EXPECT_TRUE(all_connections_closed(server));
}

const std::string html_error = "<html><body><h1>Not Found</h1></body></html>\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, Answer,
    ::testing::Values(
        AnswerCase{"NotFoundWithHtml", {RawHttpServer::response(404, html_error)}, html_error},
        AnswerCase{"ServerErrorWithHtml", {RawHttpServer::response(500, html_error)}, html_error},
        AnswerCase{"ZeroByteKept",
                   {RawHttpServer::response(200, std::string("ab\0cd", 5))},
                   std::string("ab\0cd", 5)},
        AnswerCase{"LineBreaksAndBlanksKept",
                   {RawHttpServer::response(200, "  http://f/\r\n")},
                   "  http://f/\r\n"},
        AnswerCase{"AbruptCloseKeepsBytesSoFar",
                   {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
                   "partial"},
        AnswerCase{"NoLengthReadToClose", {"HTTP/1.0 200 OK\r\n\r\nuntil close"}, "until close"},
        AnswerCase{"StalledAfterSomeBytes",
                   {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nsome", true},
                   "some"},
        AnswerCase{"NeverAnswers", {"", true}, ""}, AnswerCase{"NotHttp", {"garbage\r\n\r\n"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpFetch, ReturnsNothingWhenTheConnectionIsRefused) {
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/"), "");
}

TEST_F(HttpFetch, ReturnsNothingWhenTheHostDoesNotResolve) {
  // The .invalid top-level name is reserved, so the lookup fails without depending on the network.
  EXPECT_EQ(fetch("http://no-such-host.invalid/pan/ct.php?url="), "");
}

TEST_F(HttpFetch, ReadsABodyOverTheBoundOnlyUpToIt) {
  RawHttpServer server(Reply{RawHttpServer::response(200, std::string(5000, 'b'))});
  // Of the 5000 bytes sent, only the first 1024 are returned. The default bound, checked next, is
  // 65536 bytes.
  EXPECT_EQ(fetch(server.url(), FetchLimits{.max_body_bytes = 1024}), std::string(1024, 'b'));
  EXPECT_EQ(FetchLimits{}.max_body_bytes, 64u * 1024);
  // The client closes the connection even though body bytes remained unread.
  EXPECT_TRUE(all_connections_closed(server));
}

// A body of 40 bytes at one byte every 100 ms never stalls, and takes four
// seconds: a bound of one second ends it with the bytes that came by then.
TEST_F(HttpFetch, ATrickleLongerThanTheTotalBoundEndsWithWhatArrived) {
  // 21 bytes of address plus 19 z's make the 40-byte body.
  const std::string body = "http://files.example/" + std::string(19, 'z');
  RawHttpServer server(
      Reply{RawHttpServer::response(200, body), false, false, std::chrono::milliseconds(100)});
  const std::string got =
      fetch(server.url(), FetchLimits{.stall_timeout = std::chrono::seconds(30),
                                      .total_timeout = std::chrono::seconds(1)});
  // The result is a strict prefix of the body: shorter than it, and equal to its start.
  EXPECT_LT(got.size(), body.size());
  EXPECT_EQ(got, body.substr(0, got.size()));
  // No reply was sent in full, so the total bound, not the body's end, stopped the fetch.
  EXPECT_EQ(server.complete_replies(), 0);
  EXPECT_TRUE(all_connections_closed(server));
  EXPECT_EQ(FetchLimits{}.total_timeout, std::chrono::seconds(120));
}

// While a fetch waits, other sources of the main context run; one of them
// ends the wait, and a fetch asked for meanwhile sends nothing.
TEST_F(HttpFetch, WaitsOnTheMainLoopUntilCancelledKeepingWhatArrived) {
  RawHttpServer server(
      Reply{"HTTP/1.0 200 OK\r\n\r\n", false, true, std::chrono::milliseconds(20), 4});
  // Lives on this stack frame and is reached only through the timer's data pointer while the outer
  // fetch waits.
  struct During {
    int ticks = 0;
    std::string nested;
  } during;
  // Fires every 50 ms, so the tenth tick comes about half a second into the fetch.
  const guint ticker = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<During*>(data);
        // The first nine ticks only count, which shows the main loop runs while fetch waits.
        if (++d->ticks < 10) return G_SOURCE_CONTINUE;
        // A fetch asked for while another waits must return "" without sending anything.
        d->nested = fetch("http://127.0.0.1:1/");
        // Ends the outer fetch's wait; it returns the bytes that had arrived by then.
        platform::cancel_fetch();
        return G_SOURCE_REMOVE;
      },
      &during);
  const std::string got = fetch(server.url());
  EXPECT_EQ(during.ticks, 10);
  EXPECT_EQ(during.nested, "");
  EXPECT_FALSE(got.empty());
  // Every byte that arrived is one the server sent.
  EXPECT_EQ(got, std::string(got.size(), 'x'));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(all_connections_closed(server));
  // Removes the timer only when it never reached its tenth tick, so it cannot fire later into the
  // destroyed `during`.
  if (during.ticks < 10) g_source_remove(ticker);
}

TEST_F(HttpFetch, CancelWithoutAWaitingFetchChangesNothing) {
  // Nothing is waiting, so the cancel must not make the next fetch fail.
  platform::cancel_fetch();
  RawHttpServer server(Reply{ok_reply});
  EXPECT_EQ(fetch(server.url()), "http://files.example/f.zip");
}

TEST_F(HttpFetch, OpensOneConnectionPerFetch) {
  RawHttpServer server(Reply{ok_reply});
  fetch(server.url());
  fetch(server.url());
  // Two fetches make two connections: none is kept open for reuse.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(all_connections_closed(server));
}

TEST_F(HttpFetch, FollowsRedirectsToHttp) {
  RawHttpServer server([](const std::string& request) {
    // /one → 302 → /two → 301 → /end. The relative Locations resolve against the same server, so
    // there are three requests in all.
    if (request.starts_with("GET /one "))
      return Reply{RawHttpServer::response(302, "", "Location: /two\r\n")};
    if (request.starts_with("GET /two "))
      return Reply{RawHttpServer::response(301, "", "Location: /end\r\n")};
    return Reply{RawHttpServer::response(200, "arrived")};
  });
  EXPECT_EQ(fetch(server.url("/one")), "arrived");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpFetch, StopsAfterTwentyRedirects) {
  RawHttpServer server(Reply{RawHttpServer::response(302, "", "Location: /again\r\n")});
  fetch(server.url("/again"));
  // Every reply redirects to /again. The fetch's result is ignored; only the request count is
  // checked.
  EXPECT_EQ(server.requests().size(), 21u);  // the first request and 20 redirects
}

TEST_F(HttpFetch, NeverFollowsARedirectToAFile) {
  char path[] = "/tmp/valdrune-secret-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Reopens the path created by mkstemp and writes the contents.
  std::ofstream(path) << "secret contents";
  RawHttpServer server(Reply{
      RawHttpServer::response(302, "moved", std::string("Location: file://") + path + "\r\n")});
  // The fetch may return the redirect's own body, "moved", but never the file's contents.
  EXPECT_EQ(fetch(server.url()).find("secret"), std::string::npos);
  std::remove(path);
}

TEST_F(HttpFetch, SendsBackCookiesThatThisRunReceived) {
  RawHttpServer server([](const std::string& request) {
    if (request.starts_with("GET /login "))
      return Reply{RawHttpServer::response(200, "in", "Set-Cookie: session=s3cr3t; Path=/\r\n")};
    return Reply{ok_reply};
  });
  fetch(server.url("/login"));
  fetch(server.url("/next"));
  ASSERT_EQ(server.requests().size(), 2u);
  // The first request carries no Cookie header, since TearDown ends each earlier test's session.
  EXPECT_EQ(server.requests()[0].find("Cookie:"), std::string::npos);
  // Only name=value comes back, on a line of its own; the Path attribute is dropped.
  EXPECT_NE(server.requests()[1].find("\r\nCookie: session=s3cr3t\r\n"), std::string::npos);
}

}  // namespace
