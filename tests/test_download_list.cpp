// The downloads of the run and the record of the unfinished ones, without a
// display: first transfers stand in for WebKit's (they write the part as
// WebKit does, through its second name), the rest comes from a real file
// server on 127.0.0.1, and the record lies in a real state folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/download/download_list.h"
#include "platform/download/part.h"
#include "platform/download/unfinished_list.h"
#include "platform/http/http_fetch.h"
#include "tests/support/file_server.h"
#include "tests/support/left_part.h"
#include "tests/support/main_context.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using download::Download;
using download::DownloadList;
using download::FirstTransfer;
using download::UnfinishedDownload;
using test_support::read_file;
using test_support::spin_until;

// What the list did with a first transfer; kept by the test after the list
// has let go of the transfer.
struct Seen {
  FirstTransfer::Events events;
  std::string destination;
  std::string part;
  bool stopped = false;
  bool cancelled = false;
  bool alive = true;
};

// Stands in for WebKit's transfer: the test writes its bytes and ends it.
class Transfer final : public FirstTransfer {
 public:
  explicit Transfer(std::shared_ptr<Seen> seen) : m_seen(std::move(seen)) {}
  ~Transfer() override { m_seen->alive = false; }
  void set_events(Events events) override { m_seen->events = std::move(events); }
  void write_to(const std::string& destination, const std::string& part) override {
    m_seen->destination = destination;
    m_seen->part = part;
  }
  // As WebKit's transfer does: what an earlier run's transfer left goes.
  void remove_leftovers(const std::string& destination) override {
    download::remove_first_transfer_leftovers(destination);
  }
  void stop() override { m_seen->stopped = true; }
  void cancel() override { m_seen->cancelled = true; }

 private:
  std::shared_ptr<Seen> m_seen;
};

// Appends `bytes` to the part, as WebKit writes it, and tells the progress.
void write(Seen& seen, const std::string& bytes) {
  std::ofstream(seen.part, std::ios::binary | std::ios::app) << bytes;
  seen.events.progress(fs::file_size(seen.part));
}

void end(Seen& seen, FirstTransfer::Ending ending, const std::string& reason = {}) {
  // The list may let go of the transfer, and of these events, from inside.
  const auto ended = seen.events.ended;
  ended(ending, reason);
}

// Runs what is due on the main loop now (the record is written from there),
// without waiting for anything later.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct Recorder : DownloadList::Observer {
  struct Added {
    DownloadList::Id id;
    DownloadList::Origin origin;
    DownloadList::Renamed renamed;
    bool operator==(const Added&) const = default;
  };
  void added(DownloadList::Id id, DownloadList::Origin origin,
             DownloadList::Renamed renamed) override {
    added_ones.push_back({id, origin, renamed});
  }
  void changed(DownloadList::Id) override { ++changes; }
  void set_aside(const download::SetAside& aside) override { asides.push_back(aside); }

  std::vector<Added> added_ones;
  int changes = 0;
  std::vector<download::SetAside> asides;
};

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class DownloadListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("valdrune-list-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    root = made;
    g_free(made);
    fs::create_directories(root / "files");
    folder = (root / "state" / "valdrune").string();
    record = fs::path(folder) / download::unfinished_file_name;
  }
  void TearDown() override {
    drain();
    fs::remove_all(root);
  }

  // A first transfer of `length` bytes from `url`, handed to `list`.
  DownloadList::Id add(DownloadList& list, std::shared_ptr<Seen>& seen, std::uint64_t length,
                       const std::string& url = "http://files.example/f.bin") {
    seen = std::make_shared<Seen>();
    download::Source source;
    source.url = url;
    source.requested = url;
    source.validator = {"\"v1\"", "", length};
    return list.add(std::make_unique<Transfer>(seen), source);
  }

  std::string in_files(const std::string& name) const { return (root / "files" / name).string(); }

  // What a run that ended early leaves: the record names only where the
  // part lies, the part keeps the rest.
  UnfinishedDownload leave_part(const std::string& name, const test_support::FileServer& server,
                                std::size_t held) {
    return test_support::leave_part(in_files(name), server, held);
  }

  std::vector<UnfinishedDownload> recorded() const {
    return download::load_unfinished(folder).downloads;
  }

  fs::path root;
  std::string folder;
  fs::path record;
  Recorder recorder;
};

// A transfer waits for the user's answer: refused, it is cancelled and
// nothing is written; ended before an answer, it is gone; placed, the
// model takes it, and a second download to the same name gets a free one.
TEST_F(DownloadListTest, TakesATransferOnlyOnceADestinationIsChosen) {
  DownloadList list;
  list.set_observer(&recorder);
  const std::string contents = test_support::random_bytes(64 * 1024);
  std::shared_ptr<Seen> a, refused, early, twin;
  const auto id_a = add(list, a, contents.size());
  const auto id_refused = add(list, refused, contents.size());
  const auto id_early = add(list, early, contents.size());
  EXPECT_EQ(list.find(id_a), nullptr);
  EXPECT_EQ(list.unfinished(), 0);

  list.refuse(id_refused);
  EXPECT_TRUE(refused->cancelled);
  end(*refused, FirstTransfer::Ending::cancelled);
  end(*early, FirstTransfer::Ending::broken, "连接中断");
  for (const auto id : {id_refused, id_early}) {
    EXPECT_FALSE(list.place(id, in_files("never.bin")));
    EXPECT_EQ(list.find(id), nullptr);
  }
  EXPECT_FALSE(refused->alive);
  EXPECT_FALSE(early->alive);
  EXPECT_TRUE(early->part.empty());

  ASSERT_TRUE(list.place(id_a, in_files("a.bin")));
  EXPECT_FALSE(list.place(id_a, in_files("a.bin")));
  EXPECT_EQ(a->destination, in_files("a.bin"));
  EXPECT_EQ(a->part, download::part_path(in_files("a.bin")));
  ASSERT_NE(list.find(id_a), nullptr);
  EXPECT_EQ(list.unfinished(), 1);

  const auto id_twin = add(list, twin, contents.size());
  ASSERT_TRUE(list.place(id_twin, in_files("a.bin")));
  EXPECT_NE(twin->destination, in_files("a.bin"));
  EXPECT_EQ(recorder.added_ones,
            (std::vector<Recorder::Added>{
                {id_a, DownloadList::Origin::new_file, DownloadList::Renamed::no},
                {id_twin, DownloadList::Origin::new_file, DownloadList::Renamed::in_use}}));

  write(*a, contents);
  end(*a, FirstTransfer::Ending::whole);
  EXPECT_FALSE(a->alive);
  ASSERT_TRUE(spin_until([&] { return list.find(id_a)->state() == Download::State::saved; }));
  EXPECT_TRUE(read_file(in_files("a.bin")) == contents);
  EXPECT_GT(recorder.changes, 0);

  // 取消 while the first transfer runs is WebKit's to do; its end cancels
  // the model, which removes the part.
  write(*twin, contents.substr(0, 1024));
  list.cancel(id_twin);
  EXPECT_TRUE(twin->cancelled);
  end(*twin, FirstTransfer::Ending::cancelled);
  EXPECT_EQ(list.find(id_twin)->state(), Download::State::cancelled);
  EXPECT_FALSE(fs::exists(twin->part));
  EXPECT_EQ(list.unfinished(), 0);
}

// The record names a download from its first byte until it is saved or
// cancelled, and is written again only when that set changes.
TEST_F(DownloadListTest, TheRecordIsWrittenWhenTheSetChangesNeverForProgress) {
  DownloadList list(folder);
  list.set_observer(&recorder);
  const std::string contents = test_support::random_bytes(256 * 1024);
  std::shared_ptr<Seen> a, b;
  const auto id_a = add(list, a, contents.size());
  ASSERT_TRUE(list.place(id_a, in_files("a.bin")));
  drain();
  EXPECT_FALSE(fs::exists(record)) << "named before it had a part";

  // The model tells its progress a few times a second; the record follows.
  write(*a, contents.substr(0, 1000));
  ASSERT_TRUE(spin_until([&] { return fs::exists(record); }));
  const UnfinishedDownload listed_a{a->part, a->destination};
  EXPECT_EQ(recorded(), std::vector<UnfinishedDownload>{listed_a});
  const ino_t first_write = inode_of(record);
  std::size_t at = 1000;
  for (; at < 100 * 1024; at += 20 * 1024) {
    const int told = recorder.changes;
    write(*a, contents.substr(at, 20 * 1024));
    ASSERT_TRUE(spin_until([&] { return recorder.changes > told; }));
    drain();
  }
  // Each write is a new file renamed over the record.
  EXPECT_EQ(inode_of(record), first_write) << "progress wrote the record again";

  const auto id_b = add(list, b, contents.size());
  ASSERT_TRUE(list.place(id_b, in_files("b.bin")));
  write(*b, contents.substr(0, 1000));
  const UnfinishedDownload listed_b{b->part, b->destination};
  ASSERT_TRUE(spin_until([&] { return recorded().size() == 2; }));
  EXPECT_EQ(recorded(), (std::vector<UnfinishedDownload>{listed_a, listed_b}));

  list.cancel(id_b);
  end(*b, FirstTransfer::Ending::cancelled);
  drain();
  EXPECT_EQ(recorded(), std::vector<UnfinishedDownload>{listed_a});

  write(*a, contents.substr(at));
  end(*a, FirstTransfer::Ending::whole);
  ASSERT_TRUE(spin_until([&] { return list.find(id_a)->state() == Download::State::saved; }));
  drain();
  EXPECT_FALSE(fs::exists(record)) << "a record that names nothing is removed";
}

// A next start reads the parts the record names: what each keeps (its
// address, version and share page) comes from the part's attributes, and
// only the missing bytes are asked for.  A part that is gone drops out,
// and what WebKit's transfer left beside a part goes.
TEST_F(DownloadListTest, ARestartContinuesFromWhatThePartsKeep) {
  test_support::FileServer server(test_support::random_bytes(2 * 1024 * 1024));
  const UnfinishedDownload kept = leave_part("kept.bin", server, 1024 * 1024);
  const UnfinishedDownload gone = leave_part("gone.bin", server, 1024 * 1024);
  ASSERT_TRUE(download::save_unfinished(folder, {kept, gone}));
  fs::remove(gone.part);
  const fs::path incoming = root / "files" / ".kept.bin.incoming";
  fs::create_hard_link(kept.part, incoming);

  DownloadList list(folder);
  list.set_observer(&recorder);
  EXPECT_FALSE(list.earlier_checked());
  list.continue_unfinished();
  EXPECT_TRUE(list.earlier_checked());
  ASSERT_EQ(recorder.added_ones.size(), 1u);
  EXPECT_EQ(recorder.added_ones[0].origin, DownloadList::Origin::earlier_run);
  const Download* model = list.find(recorder.added_ones[0].id);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->destination(), kept.destination);
  EXPECT_EQ(model->source().url, server.url("/kept.bin"));
  EXPECT_EQ(model->source().share_page, "https://pan.example/s/kept.bin");
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_EQ(recorded(), std::vector<UnfinishedDownload>{kept});

  ASSERT_TRUE(spin_until([&] { return model->state() == Download::State::saved; }))
      << model->reason();
  EXPECT_TRUE(read_file(kept.destination) == server.contents());
  ASSERT_FALSE(server.requests().empty());
  EXPECT_TRUE(server.requests().front().range.starts_with("bytes=1048576-"))
      << server.requests().front().range;
  drain();
  EXPECT_FALSE(fs::exists(record));
}

// One run keeps the record: a second one at the same time continues
// nothing and writes nothing, and the record is free again once the first
// has gone, naming what the first stopped.
TEST_F(DownloadListTest, OneRunAtATimeKeepsTheRecord) {
  test_support::FileRules slow;
  slow.rate = 64 * 1024;
  test_support::FileServer server(test_support::random_bytes(2 * 1024 * 1024), slow);
  const UnfinishedDownload kept = leave_part("kept.bin", server, 1024 * 1024);
  ASSERT_TRUE(download::save_unfinished(folder, {kept}));

  auto first = std::make_unique<DownloadList>(folder);
  first->continue_unfinished();
  EXPECT_EQ(first->unfinished(), 1);
  EXPECT_TRUE(first->kept());
  {
    Recorder second_recorder;
    DownloadList second(folder);
    second.set_observer(&second_recorder);
    second.continue_unfinished();
    EXPECT_TRUE(second_recorder.added_ones.empty());
    EXPECT_EQ(second.unfinished(), 0);
    EXPECT_FALSE(second.kept());
    EXPECT_TRUE(first->kept());
  }
  EXPECT_EQ(recorded(), std::vector<UnfinishedDownload>{kept});

  first.reset();
  EXPECT_TRUE(fs::exists(kept.part));
  EXPECT_EQ(recorded(), std::vector<UnfinishedDownload>{kept});
  DownloadList third(folder);
  third.continue_unfinished();
  EXPECT_EQ(third.unfinished(), 1);
  EXPECT_TRUE(third.kept());
}

// A record that cannot be read is set aside, and the one run that found it
// says so once; a list without a folder keeps and reads nothing.
TEST_F(DownloadListTest, AnUnreadableRecordIsSetAsideAndToldOnce) {
  fs::create_directories(folder);
  std::ofstream(record) << "[download 1]\npart=/tmp/x.part\ndestination=";
  {
    DownloadList list(folder);
    list.set_observer(&recorder);
    list.continue_unfinished();
    ASSERT_EQ(recorder.asides.size(), 1u);
    EXPECT_TRUE(fs::exists(recorder.asides[0].moved_to));
    EXPECT_FALSE(fs::exists(record));
  }
  Recorder next;
  DownloadList list(folder);
  list.set_observer(&next);
  list.continue_unfinished();
  EXPECT_TRUE(next.asides.empty());
  EXPECT_TRUE(next.added_ones.empty());

  DownloadList without_folder;
  EXPECT_FALSE(without_folder.kept());
  without_folder.continue_unfinished();
  EXPECT_TRUE(without_folder.earlier_checked());
}

// A download keeps the share page of the navigation that started it: the
// one whose address it asked for, or that it was redirected from.
TEST_F(DownloadListTest, ADownloadKeepsTheSharePageOfTheNavigationThatStartedIt) {
  const std::string navigated = "http://files.example/f.bin?sig=1";
  const struct {
    const char* what;
    std::string requested;
    std::string url;
    std::string own_share_page;
    std::string expected;
  } cases[] = {
      {"the address navigated to", navigated, "http://cdn.example/f.bin", "",
       "https://pan.example/s/f"},
      {"redirected to the address navigated to", "http://short.example/f", navigated, "",
       "https://pan.example/s/f"},
      {"another address", "http://other.example/g.bin", "http://other.example/g.bin", "", ""},
      {"a share page of its own", navigated, navigated, "https://pan.example/s/own",
       "https://pan.example/s/own"},
  };
  DownloadList list;
  list.note_navigation(navigated, "https://pan.example/s/f");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = std::make_shared<Seen>();
    download::Source source;
    source.requested = c.requested;
    source.url = c.url;
    source.share_page = c.own_share_page;
    const auto id = list.add(std::make_unique<Transfer>(seen), source);
    ASSERT_TRUE(list.place(id, in_files("f" + std::to_string(++n) + ".bin")));
    EXPECT_EQ(list.find(id)->source().share_page, c.expected);
    list.cancel(id);
    end(*seen, FirstTransfer::Ending::cancelled);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  platform::end_http_session();
  return status;
}
