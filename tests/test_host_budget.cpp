// The run's budget of connections per host: what each host allows, the
// places taken and given back, and the downloads woken when one frees up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/download/host_budget.h"

namespace {

using download::HostSlot;

TEST(HostBudget, NamesHostsByHostAndPort) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://files.example/a?x=1", "files.example:80"},
      {"https://files.example/a", "files.example:443"},
      {"http://127.0.0.1:8080/f", "127.0.0.1:8080"},
      {"HTTP://Files.Example:80/", "files.example:80"},
      {"ftp://files.example/a", ""},
      {"not an address", ""},
  };
  for (const auto& [url, key] : rows) EXPECT_EQ(download::host_key(url), key) << url;
}

// Each row takes places one after another from a host whose limit is
// lowered first (0: never), asking for `at_most` each time.
TEST(HostBudget, GivesNoMorePlacesThanTheHostAllows) {
  struct Row {
    const char* name;
    const char* url;
    int lowered_to;
    int at_most;
    int places;
  };
  const Row rows[] = {
      {"a host that has refused nothing", "http://a.example/", 0, 8, 8},
      {"a host that has shown four", "http://b.example/", 4, 8, 4},
      {"a download that asks for fewer", "http://c.example/", 4, 2, 2},
      {"lowered below one: one", "http://d.example/", -3, 8, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lowered_to) download::lower_connection_limit(row.url, row.lowered_to);
    std::vector<HostSlot> taken;
    while (auto slot = HostSlot::take(row.url, row.at_most)) {
      taken.push_back(std::move(*slot));
      ASSERT_LE(taken.size(), 100u);
    }
    EXPECT_EQ(static_cast<int>(taken.size()), row.places);
    EXPECT_EQ(download::open_connections(row.url), row.places);
    taken.clear();
    EXPECT_EQ(download::open_connections(row.url), 0);
  }
  // A higher limit than the one shown changes nothing.
  download::lower_connection_limit("http://b.example/", 6);
  EXPECT_EQ(download::connection_limit("http://b.example/", 8), 4);
  EXPECT_EQ(download::connection_limit("http://b.example/", 3), 3);
}

// One budget for the whole run: places taken for one download count for
// every other to the same host, the web view's own transfer counts too,
// and a download waiting for a place is woken when one frees up or a
// connection is answered.
TEST(HostBudget, IsSharedByEveryDownloadOfTheRun) {
  const std::string url = "http://shared.example/file";
  const std::string other_port = "http://shared.example:8080/file";
  download::lower_connection_limit(url, 2);
  HostSlot first = HostSlot::occupy(url);  // the web view's transfer
  EXPECT_EQ(download::answered_connections(url), 1);
  auto second = HostSlot::take(url, 8);
  ASSERT_TRUE(second);
  int woken = 0;
  download::HostWaiter waiter(url, [&] { ++woken; });
  EXPECT_FALSE(HostSlot::take(url, 8));
  // Another port is another host.
  EXPECT_TRUE(HostSlot::take(other_port, 8));
  second->mark_answered();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(download::answered_connections(url), 2);
  EXPECT_EQ(download::served_at_once(url), 2);
  // Moved, the place stays taken; let go of, it frees up.
  HostSlot moved = std::move(*second);
  EXPECT_EQ(download::open_connections(url), 2);
  moved.release();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(download::open_connections(url), 1);
  EXPECT_EQ(download::answered_connections(url), 1);
  EXPECT_TRUE(HostSlot::take(url, 8));
  // What the host served at once stays known after the places went.
  EXPECT_EQ(download::served_at_once(url), 2);
  // Gone, a waiter is not called.
  {
    int late = 0;
    {
      download::HostWaiter gone(url, [&] { ++late; });
    }
    first.release();
    EXPECT_EQ(late, 0);
  }
  // An address of no host takes a place that counts nothing.
  EXPECT_TRUE(HostSlot::take("file:///tmp/x", 0));
}

}  // namespace

// A learnt limit comes back up on a clock of the test's own.  Each row is a
// run of events at one host, each followed by the limit the run then
// allows (with 8 as the most any download asks for).
TEST(HostBudget, ALimitComesBackUpWhileTheHostAcceptsMore) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point clock{};
  download::set_limit_recovery({30s, 5s, 8, [&] { return clock; }});
  enum Kind { refused, wait, serve };
  struct Event {
    Kind kind;
    std::chrono::milliseconds amount;  // for `wait`; for `refused` and `serve`, a count
    int limit_after;
  };
  const auto count = [](int n) { return std::chrono::milliseconds(n); };
  struct Row {
    const char* name;
    std::vector<Event> events;
  };
  const Row rows[] = {
      {"one more after a quiet spell, one more a step after each is answered, up to 8",
       {{refused, count(2), 2},
        {wait, 29999ms, 2},
        {wait, 1ms, 3},
        {serve, count(3), 3},
        {wait, 4999ms, 3},
        {wait, 1ms, 4},
        {serve, count(4), 4},
        {wait, 5s, 5},
        {serve, count(5), 5},
        {wait, 5s, 6},
        {serve, count(6), 6},
        {wait, 5s, 7},
        {serve, count(7), 7},
        {wait, 5s, 8},
        {serve, count(8), 8},
        // Forgotten at 8: a download asking for more gets it.
        {wait, 60s, 8}}},
      {"a count tried but not yet answered is the last rise",
       {{refused, count(4), 4},
        {wait, 30s, 5},
        {wait, 60s, 5},
        {serve, count(4), 5},
        {wait, 60s, 5}}},
      {"a refused try goes back to the last count that worked and waits the spell again",
       {{refused, count(2), 2},
        {wait, 30s, 3},
        {serve, count(3), 3},
        {wait, 5s, 4},
        // The download's own step-down would say 2; the host served 3.
        {refused, count(2), 3},
        {wait, 5s, 3},
        {wait, 24999ms, 3},
        {wait, 1ms, 4},
        {refused, count(3), 3},
        {wait, 30s, 4}}},
      {"each refusal starts the spell again",
       {{refused, count(4), 4},
        {wait, 20s, 4},
        {refused, count(4), 4},
        {wait, 20s, 4},
        {refused, count(8), 4},
        {wait, 29s, 4},
        {wait, 1s, 5}}},
      {"a refusal below a count that worked, with no try on, steps down as before",
       {{refused, count(4), 4}, {wait, 30s, 5}, {serve, count(5), 5}, {refused, count(2), 2}}},
      {"one connection at a time comes back up to two",
       {{refused, count(1), 1}, {wait, 30s, 2}, {serve, count(2), 2}, {wait, 5s, 3}}},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string url = "http://rising-" + std::to_string(++number) + ".example/file";
    int index = 0;
    for (const Event& event : row.events) {
      SCOPED_TRACE(index++);
      if (event.kind == refused) {
        download::lower_connection_limit(url, static_cast<int>(event.amount.count()));
      } else if (event.kind == wait) {
        clock += event.amount;
      } else {
        // As many connections as asked for, where the budget gives places,
        // all answered at once, then closed.
        std::vector<HostSlot> taken;
        while (static_cast<int>(taken.size()) < event.amount.count())
          if (auto slot = HostSlot::take(url, 8)) {
            taken.push_back(std::move(*slot));
          } else {
            break;
          }
        for (HostSlot& slot : taken) slot.mark_answered();
      }
      EXPECT_EQ(download::connection_limit(url, 8), event.limit_after);
    }
  }
  // At 8 the limit is forgotten altogether: the host is as one that never
  // refused.
  EXPECT_EQ(download::connection_limit("http://rising-1.example/", 16), 16);
}
