// The connections of one download without the download: a real part on a
// real disk, real file servers on 127.0.0.1, and an owner that records what
// the pool tells it and gives out more work as a download does.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/download/connection_pool.h"
#include "platform/download/host_budget.h"
#include "tests/support/file_server.h"
#include "tests/support/main_context.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"

namespace {

using download::ByteRange;
using download::ConnectionPool;
using download::Validator;
using test_support::spin_until;

// What the pool told its owner last, as the download would act on it.
enum class Told { nothing, complete, broken, failed, another_version, link_gone };

constexpr std::size_t MiB = 1024 * 1024;

// Stands in for the download: asks the server directly, gives out more
// work from the loop whenever the pool says it may, and stops at the first
// word that a download would act on.
class Owner : public ConnectionPool::Owner {
 public:
  // A break is tried again `retries` times.
  Owner(std::string url, const std::string& destination, ConnectionPool::Limits limits,
        bool refreshable = false, int retries = 0)
      : m_url(std::move(url)),
        m_refreshable(refreshable),
        m_retries_left(retries),
        m_pool(*this, m_part, limits) {
    m_part.place(destination);
  }
  ~Owner() {
    m_pool.stop();
    if (m_work) g_source_remove(m_work);
    if (m_clock) g_source_remove(m_clock);
  }

  download::Part& part() { return m_part; }
  ConnectionPool& pool() { return m_pool; }
  Told told() const { return m_told; }
  const std::string& why() const { return m_why; }
  const Validator& fresh() const { return m_fresh; }
  bool started_again() const { return m_started_again; }
  int most_connections() const { return m_most; }

  void start() {
    ASSERT_EQ(m_part.open(true), 0);
    // The download's clock, for the rule of silence.
    m_clock = g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
          static_cast<Owner*>(data)->m_pool.check_silence();
          return G_SOURCE_CONTINUE;
        },
        this);
    m_pool.new_attempt();
    m_pool.fill();
  }

  std::optional<download::RangeRequest::Ask> ask(ByteRange range) override {
    return download::RangeRequest::Ask{
        m_url, "", "", "ValdruneTest/1", "", m_part.version().if_range(), range};
  }
  const std::string& address() const override { return m_url; }
  const std::string& expected_type() const override { return m_type; }
  bool first_transfer_runs() const override { return false; }
  bool receiving() const override { return m_told == Told::nothing; }
  bool can_refresh() const override { return m_refreshable; }
  void length_learnt(bool started_again) override { m_started_again |= started_again; }
  void probe_proved_ranges() override {}
  void answered_elsewhere() override {}
  void work_due() override {
    // Called from inside libcurl too: the work is done from the loop.
    if (m_work) return;
    m_work = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Owner*>(data);
          self->m_work = 0;
          self->give_work();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void connection_ended() override { give_work(); }
  void file_complete() override { m_told = Told::complete; }
  void broken(const std::string& why) override {
    // The download tries again after a break, a few times, from the loop.
    if (m_retries_left-- > 0) {
      m_pool.stop();
      m_pool.new_attempt();
      return work_due();
    }
    end(Told::broken, why);
  }
  void failed(const download::Failure& failure) override { end(Told::failed, failure.reason); }
  void another_version(const Validator& fresh) override {
    m_fresh = fresh;
    end(Told::another_version, {});
  }
  void link_gone() override { end(Told::link_gone, {}); }
  bool refresh_for_probe() override { return false; }

 private:
  void give_work() {
    if (m_told != Told::nothing) return;
    if (m_pool.empty() && m_part.whole()) {
      m_told = Told::complete;
      return;
    }
    m_pool.fill();
    m_most = std::max(m_most, m_pool.size());
  }
  void end(Told told, const std::string& why) {
    m_told = told;
    m_why = why;
    m_pool.stop();
  }

  std::string m_url;
  std::string m_type = "application/octet-stream";
  bool m_refreshable;
  int m_retries_left;
  download::Part m_part;
  ConnectionPool m_pool;
  Told m_told = Told::nothing;
  std::string m_why;
  Validator m_fresh;
  bool m_started_again = false;
  int m_most = 0;
  guint m_work = 0;
  guint m_clock = 0;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  test_support::TestFolder folder{"pool"};
};

ConnectionPool::Limits quick_limits() { return {8, MiB, MiB / 4, std::chrono::seconds(5)}; }

// Whatever the server does with ranges, the pool fills the part with the
// server's bytes and says so, or tells the download what the answer means:
// another version, a file that is gone, the whole file where a range was
// asked.  Connections are added only where ranges are proven, and a host
// that refuses more connections is remembered with fewer.
TEST_F(ConnectionPoolTest, FillsThePartOrTellsWhatTheAnswerMeans) {
  const std::size_t size = 4 * MiB;
  struct Case {
    const char* name;
    test_support::FileRules rules;
    std::optional<Validator> version;  // absent: the server's own
    download::ByteRanges held;         // before the pool starts
    Told told;
    bool several;        // more than one connection at once
    bool started_again;  // the part started again from zero with a 200
    int limit;           // the host's remembered count afterwards (0: not looked at)
  };
  const Case cases[] = {
      {"ranges honoured", {.rate = 4 * MiB}, {}, {}, Told::complete, true, false, 8},
      {"half held already", {.rate = 4 * MiB}, {}, {{0, 2 * MiB}}, Told::complete, true, false, 0},
      {"ranges refused: the whole file over one",
       {.ranges = false},
       {},
       {{0, MiB}},
       Told::complete,
       false,
       true,
       0},
      {"two at most, 503 beyond",
       {.rate = 4 * MiB, .max_active = 2},
       {},
       {},
       Told::complete,
       true,
       false,
       2},
      {"a range that falls silent",
       {.rate = 4 * MiB, .hang_ranged_request = 3},
       {},
       {},
       Told::complete,
       true,
       false,
       0},
      {"another version after the first answer",
       {.rate = 4 * MiB, .change_at_request = 2},
       {},
       {{0, MiB}},
       Told::another_version,
       true,
       false,
       0},
      {"whole, of a length nobody said: 416",
       {},
       Validator{"\"v1\"", "", 0},
       {{0, size}},
       Told::complete,
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string contents = test_support::random_bytes(size);
    test_support::FileServer server(contents, c.rules);
    const std::string destination = (folder / "file.bin").string();
    std::filesystem::remove(download::part_path(destination));
    ConnectionPool::Limits limits = quick_limits();
    limits.silence = std::chrono::milliseconds(500);
    Owner owner(server.url(), destination, limits, false, 3);
    owner.part().set_version(c.version.value_or(Validator{"\"v1\"", "", size}));
    ASSERT_EQ(owner.part().open(true), 0);
    for (const ByteRange& range : c.held.ranges())
      ASSERT_EQ(owner.part().write(contents.data() + range.begin, range.size(), range.begin), 0);
    owner.start();
    ASSERT_TRUE(spin_until([&] { return owner.told() != Told::nothing; })) << owner.why();
    EXPECT_EQ(owner.told(), c.told) << owner.why();
    EXPECT_EQ(owner.most_connections() > 1, c.several);
    EXPECT_EQ(owner.started_again(), c.started_again);
    if (c.limit) {
      EXPECT_EQ(download::connection_limit(server.url(), 8), c.limit);
    }
    if (c.told == Told::complete) {
      EXPECT_TRUE(owner.part().whole());
      EXPECT_EQ(owner.part().length(), size);
      EXPECT_TRUE(test_support::read_file(owner.part().path()) == server.contents());
    }
    if (c.told == Told::another_version) {
      EXPECT_EQ(owner.fresh().etag, "\"v2\"");
      // Nothing of the other version was added.
      const std::string kept = test_support::read_file(owner.part().path());
      for (const ByteRange& range : owner.part().held().ranges())
        EXPECT_TRUE(kept.substr(range.begin, range.size()) ==
                    contents.substr(range.begin, range.size()));
    }
  }
}

// The first request of an attempt proves the file: a link that no longer
// gives it is told as gone where a fresh one may be had, and as a failure
// with the table's reason otherwise; a busy server is a break.
TEST_F(ConnectionPoolTest, TellsAGoneLinkAFailureOrABreakFromTheFirstAnswer) {
  using test_support::RawHttpServer;
  struct Case {
    const char* name;
    std::string reply;
    bool refreshable;
    Told told;
  };
  const std::string page = "Content-Type: text/html\r\n";
  const Case cases[] = {
      {"404, refreshable", RawHttpServer::response(404, ""), true, Told::link_gone},
      {"404, no share page", RawHttpServer::response(404, ""), false, Told::failed},
      {"a web page where the file was", RawHttpServer::response(200, "<html>", page), true,
       Told::link_gone},
      {"503", RawHttpServer::response(503, ""), true, Told::broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(test_support::Reply{c.reply});
    Owner owner(server.url("/f"), (folder / "f.bin").string(), quick_limits(), c.refreshable);
    owner.part().set_version({"\"v1\"", "", 1000});
    owner.start();
    ASSERT_TRUE(spin_until([&] { return owner.told() != Told::nothing; }));
    EXPECT_EQ(owner.told(), c.told);
    if (c.told == Told::failed || c.told == Told::broken) {
      EXPECT_FALSE(owner.why().empty());
    }
    EXPECT_TRUE(owner.part().held().empty());
  }
}

}  // namespace
