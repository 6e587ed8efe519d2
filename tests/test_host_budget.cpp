// The run's budget of connections per host: what each host allows, the
// places taken and given back, and the downloads woken when one frees up.
#include <gtest/gtest.h>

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
