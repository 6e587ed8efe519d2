// A download whose direct address expires on the way: the model asks the
// resolver again for its share page, with the resolve's own request, and
// goes on only when the fresh address gives the same file.  Real servers on
// 127.0.0.1: the local file host (ShareServer) with short-lived links, a
// file server without validators, and a resolver that records each request
// and may be down for a while.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/download/download.h"
#include "platform/download/failure_reason.h"
#include "platform/download/part.h"
#include "platform/http/http_fetch.h"
#include "tests/support/file_server.h"
#include "tests/support/first_transfer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"
#include "tools/resolver/share_server.h"

namespace {

using test_support::random_bytes;
using test_support::read_file;

namespace fs = std::filesystem;
using download::Download;
using download::DownloadSettings;
using State = download::Download::State;
using test_support::RawHttpServer;
using test_support::Reply;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

bool over(const Download& d) {
  return d.state() == State::saved || d.state() == State::failed || d.state() == State::cancelled;
}

// The resolve's request for `page`, byte for byte, as the resolver sees it.
std::string resolve_request(const std::string& resolver_host, const std::string& page) {
  return "GET /pan/ct.php?url=" + page + " HTTP/1.0\r\nHost: " + resolver_host +
         "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n"
         "Accept: */*\r\n\r\n";
}

// A resolver on 127.0.0.1 that answers each query with `address()`, after
// answering the first `down` queries with nothing (the connection closed).
class Resolver {
 public:
  Resolver(std::function<std::string()> address, int down = 0)
      : m_address(std::move(address)), m_down(down), m_server([this](const std::string&) {
          if (m_down-- > 0) return Reply{};
          return Reply{RawHttpServer::response(200, m_address(), "Content-Type: text/plain\r\n")};
        }) {}
  std::string query_prefix() const { return "http://" + m_server.host() + "/pan/ct.php?url="; }
  std::string host() const { return m_server.host(); }
  std::vector<std::string> requests() const { return m_server.requests(); }

  // The settings' refresh, as the program wires it: the resolve's request
  // for the page, without waiting.
  std::function<std::unique_ptr<platform::FetchRequest>(const std::string&,
                                                        std::function<void(std::string)>)>
  refresh() const {
    return [prefix = query_prefix()](const std::string& page,
                                     std::function<void(std::string)> answer) {
      return std::make_unique<platform::FetchRequest>(prefix + page, std::move(answer));
    };
  }

 private:
  std::function<std::string()> m_address;
  std::atomic<int> m_down;
  RawHttpServer m_server;
};

DownloadSettings quick_settings(const Resolver& resolver) {
  DownloadSettings settings;
  settings.several_from = MiB;
  settings.smallest_piece = 256 * KiB;
  settings.progress_every = std::chrono::milliseconds(50);
  settings.save_every = std::chrono::milliseconds(100);
  settings.retry = {5, std::chrono::milliseconds(20)};
  settings.refresh_link = resolver.refresh();
  return settings;
}

// What the view's first transfer hands over for a file of the share page
// `share_page`, found at `address`.
download::Source first_transfer_source(
    const std::string& address, download::Validator validator,
    const std::string& share_page = "http://pages.example/s/file") {
  download::Source source{address, std::move(validator), "", "ValdruneTest/1",
                          "application/octet-stream"};
  source.share_page = share_page;
  return source;
}

// The file host with a folder of its own and short-lived links.
class Host {
 public:
  Host(const fs::path& folder, resolver::ShareSettings settings) : m_server(folder, settings) {
    m_port = m_server.bind(0);
    m_thread = std::thread([this] { m_server.run(); });
  }
  ~Host() {
    m_server.stop();
    m_thread.join();
  }
  resolver::ShareServer& server() { return m_server; }
  // The status of a HEAD of `address` and the validator it shows.
  std::pair<int, download::Validator> head(const std::string& address) {
    httplib::Client client("127.0.0.1", m_port);
    const auto answer = client.Head(address.substr(address.find("/files/")));
    if (!answer) return {0, {}};
    const std::string length = answer->get_header_value("Content-Length");
    return {answer->status,
            {answer->get_header_value("ETag"), answer->get_header_value("Last-Modified"),
             length.empty() ? 0 : std::stoull(length)}};
  }

 private:
  resolver::ShareServer m_server;
  int m_port = -1;
  std::thread m_thread;
};

class LinkRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("valdrune-refresh-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder / "shared");
    destination = (folder / "file.bin").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // Starts `model` as the web view's transfer would have: its answer from
  // `url`, then `have` bytes of `contents` in the part, then a break.  The
  // break is told only once `expired` holds.
  void broken_first_transfer(Download& model, download::Source source, const std::string& contents,
                             std::size_t have, const std::function<bool()>& expired) {
    auto* first = test_support::PlayedFirstTransfer::hand_to(model, source, destination);
    ASSERT_TRUE(first);
    std::ofstream(model.part(), std::ios::binary) << contents.substr(0, have);
    first->progress(have);
    ASSERT_TRUE(spin_until(expired, std::chrono::seconds(20)));
    first->end(download::FirstTransfer::Ending::broken, "连接中断");
  }

  fs::path folder;
  std::string destination;
};

// The link lives 2 s and the file takes longer than that over its
// throttled connections: the download asks the resolver again (which is down
// for its first two asks), checks the fresh address, keeps it with the
// part, and ends whole.  Every ask is exactly the resolve's request.
TEST_F(LinkRefresh, AnExpiredLinkIsRefreshedAndTheFileEndsWhole) {
  const std::string contents = random_bytes(64 * MiB);
  std::ofstream(folder / "shared" / "big.bin", std::ios::binary) << contents;
  Host host(folder / "shared", {std::chrono::seconds(2), 3 * MiB, 0});
  Resolver resolver([&] { return host.server().file_address("big.bin"); }, 2);
  const std::string page = host.server().share_page("big.bin");

  Download model(quick_settings(resolver));
  const std::string first = host.server().file_address("big.bin");
  std::optional<download::KeptSource> kept_after_refresh;
  bool row_said_refreshing = false;
  model.set_on_change([&] {
    if (model.state() == State::refreshing || model.refreshing_link()) row_said_refreshing = true;
    if (model.refreshes() > 0 && !kept_after_refresh && over(model) == false)
      kept_after_refresh = download::load_source(model.part());
  });
  const auto [status, validator] = host.head(first);
  ASSERT_EQ(status, 200);
  const download::Source source = first_transfer_source(first, validator, page);
  broken_first_transfer(model, source, contents, 2 * MiB,
                        [&] { return host.head(first).first == 403; });

  ASSERT_TRUE(spin_until([&] { return over(model); })) << model.reason();
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_GE(model.refreshes(), 1);
  EXPECT_TRUE(row_said_refreshing);
  ASSERT_TRUE(kept_after_refresh);
  EXPECT_NE(kept_after_refresh->url, first);
  EXPECT_EQ(kept_after_refresh->share_page, page);
  // Two asks found it down, and at least one gave the fresh address.
  const std::vector<std::string> asked = resolver.requests();
  ASSERT_GE(asked.size(), 3u);
  for (const std::string& request : asked)
    EXPECT_EQ(request, resolve_request(resolver.host(), page));
}

// A fresh link that gives another file adds nothing to the part and says
// so; 从头 then fetches that file from its start.  A file without
// validators is the same only when the part's last 64 KiB match.
TEST_F(LinkRefresh, AFreshLinkToAnotherFileAppendsNothing) {
  const std::size_t size = 4 * MiB;
  const std::size_t have = MiB;
  const std::string contents = random_bytes(size, 9);
  std::string changed_tail = contents;
  for (std::size_t i = have - 1000; i < have; ++i)
    changed_tail[i] = static_cast<char>(~contents[i]);
  test_support::FileRules no_validators;
  no_validators.send_etag = false;
  test_support::FileRules next_version;
  next_version.change_at_request = 1;
  struct Case {
    const char* name;
    std::string served;
    test_support::FileRules rules;
    bool same;
  };
  const Case cases[] = {
      {"another length", contents + "more", {}, false},
      {"another ETag", contents, next_version, false},
      {"no validators, other last bytes", changed_tail, no_validators, false},
      {"no validators, the same bytes", contents, no_validators, true},
  };
  // The address that has expired answers as a file host does.
  RawHttpServer expired(Reply{RawHttpServer::response(403, "<html><body>链接已过期</body></html>",
                                                      "Content-Type: text/html\r\n")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FileServer server(c.served, c.rules);
    Resolver resolver([&] { return server.url(); });
    Download model(quick_settings(resolver));
    const std::string first_etag = c.rules.send_etag ? "\"first\"" : "";
    download::Source source =
        first_transfer_source(expired.url("/file.bin"),
                              {c.rules.change_at_request ? server.etag() : first_etag, "", size});
    if (c.rules.change_at_request == 0 && c.rules.send_etag) source.validator.etag = server.etag();
    broken_first_transfer(model, source, contents, have, [] { return true; });

    ASSERT_TRUE(spin_until([&] { return over(model); }));
    if (c.same) {
      ASSERT_EQ(model.state(), State::saved) << model.reason();
      EXPECT_TRUE(read_file(destination) == contents);
      fs::remove(destination);
      continue;
    }
    ASSERT_EQ(model.state(), State::failed);
    EXPECT_EQ(model.reason(),
              download::refresh_failure(download::RefreshFailure::other_file).reason);
    EXPECT_TRUE(model.offers_start_over());
    EXPECT_FALSE(model.resumable());
    // Nothing was appended: the part holds what the first transfer wrote.
    EXPECT_TRUE(read_file(model.part()).substr(0, have) == contents.substr(0, have));
    EXPECT_EQ(model.received(), have);

    model.start_over();
    ASSERT_TRUE(spin_until([&] { return over(model); }));
    ASSERT_EQ(model.state(), State::saved) << model.reason();
    EXPECT_TRUE(read_file(destination) == server.contents());
    EXPECT_TRUE(model.started_over());
    fs::remove(destination);
  }
}

// A host that turns away a third connection with a web page (nginx's 503
// page) has not expired the link: the download steps down to the
// connections it serves and never asks the resolver.
TEST_F(LinkRefresh, AHostsBusyPageIsALimitNotAnExpiredLink) {
  const std::string contents = random_bytes(8 * MiB, 5);
  test_support::FileRules rules;
  rules.max_active = 2;
  rules.busy_page = true;
  rules.rate = 4 * MiB;
  test_support::FileServer server(contents, rules);
  Resolver resolver([&] { return server.url(); });
  Download model(quick_settings(resolver));
  const download::Source source =
      first_transfer_source(server.url(), {server.etag(), "", contents.size()});
  broken_first_transfer(model, source, contents, 100 * KiB, [] { return true; });

  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_TRUE(resolver.requests().empty());
}

// A resolver that never gives an address is asked after the waits of a
// broken transfer, and then the row says why; 继续 asks it again.
TEST_F(LinkRefresh, AResolverThatGivesNoAddressIsRetriedThenSaysWhy) {
  const std::string contents = random_bytes(2 * MiB, 3);
  RawHttpServer expired(Reply{RawHttpServer::response(403, "", "")});
  test_support::FileServer server(contents);
  std::atomic<bool> answers = false;
  Resolver resolver([&] { return answers ? server.url() : std::string("<html>维护中</html>"); });
  DownloadSettings settings = quick_settings(resolver);
  settings.retry = {3, std::chrono::milliseconds(10)};
  Download model(settings);
  const download::Source source =
      first_transfer_source(expired.url("/file.bin"), {server.etag(), "", contents.size()});
  broken_first_transfer(model, source, contents, 100 * KiB, [] { return true; });

  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::failed);
  EXPECT_EQ(model.reason(),
            download::refresh_failure(download::RefreshFailure::not_an_address).reason);
  EXPECT_TRUE(model.resumable());
  EXPECT_EQ(resolver.requests().size(), 4u);  // the first ask and three more

  answers = true;
  model.resume();
  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
}

}  // namespace
