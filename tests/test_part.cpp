// A download's part on a real disk: what it takes up of an earlier run's
// part, the bytes it holds as they are written, the attributes kept with
// it, the sync in a worker thread and the rename that never overwrites a
// file that appeared meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/download/part.h"
#include "tests/support/main_context.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using download::ByteRanges;
using download::Part;
using download::Validator;
using test_support::read_file;
using test_support::spin_until;

class PartTest : public ::testing::Test {
 protected:
  // A part an earlier run left: `size` bytes, with `version` and `map`
  // kept with it where given.
  void leave_part(std::size_t size, const std::optional<Validator>& version,
                  const std::optional<ByteRanges>& map) {
    const std::string part = download::part_path(destination);
    std::ofstream(part, std::ios::binary) << std::string(size, 'x');
    if (version) {
      ASSERT_TRUE(download::store_validator(part, *version));
    }
    if (map) {
      ASSERT_TRUE(download::store_ranges(part, *map));
    }
  }

  test_support::TestFolder folder{"part"};
  std::string destination = (folder / "file.bin").string();
};

const Validator v1{"\"v1\"", "", 1000};

// What a part left by an earlier run holds: its map, never more than the
// file's size or the version's length, or what its size says where it has
// no map; nothing is taken of a part of another version or without one.
TEST_F(PartTest, TakesUpOnlyWhatAKeptPartReallyHolds) {
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<Validator> kept;
    std::optional<ByteRanges> map;
    std::optional<Validator> expected;  // absent: any version, as at a restart
    bool taken;
    ByteRanges held;
  };
  const Case cases[] = {
      {"its map", 600, v1, ByteRanges{{0, 100}, {300, 600}}, v1, true, {{0, 100}, {300, 600}}},
      {"a map past the file's end",
       400,
       v1,
       ByteRanges{{0, 100}, {300, 600}},
       v1,
       true,
       {{0, 100}, {300, 400}}},
      {"a map past the version's length",
       1200,
       v1,
       ByteRanges{{0, 1200}},
       std::nullopt,
       true,
       {{0, 1000}}},
      {"no map: what its size says", 500, v1, std::nullopt, v1, true, {{0, 500}}},
      {"another version", 500, v1, ByteRanges{{0, 500}}, Validator{"\"v2\"", "", 1000}, false, {}},
      {"no version kept", 500, std::nullopt, ByteRanges{{0, 500}}, std::nullopt, false, {}},
      {"empty, for the same file", 0, v1, ByteRanges{}, v1, false, {}},
      {"empty, at a restart", 0, v1, ByteRanges{}, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(download::part_path(destination));
    leave_part(c.size, c.kept, c.map);
    Part part;
    part.place(destination);
    if (c.expected) part.set_version(*c.expected);
    EXPECT_EQ(part.take_up_kept(c.expected), c.taken);
    EXPECT_EQ(part.held(), c.held);
    EXPECT_EQ(part.made(), c.taken);
    if (c.taken) {
      EXPECT_EQ(part.version(), *c.kept);
    }
  }
  Part none;
  none.place((folder / "nothing.bin").string());
  EXPECT_FALSE(none.take_up_kept(std::nullopt));
}

// Bytes are held once they are written, in any order, and only then; a
// part that has gone holds nothing, and one that shrank holds nothing past
// its end.
TEST_F(PartTest, HoldsOnlyBytesThatAreWritten) {
  Part part;
  part.place(destination);
  part.set_version(v1);
  ASSERT_EQ(part.open(true), 0);
  const std::string bytes = test_support::random_bytes(1000);
  ASSERT_EQ(part.write(bytes.data() + 600, 400, 600), 0);
  ASSERT_EQ(part.write(bytes.data(), 300, 0), 0);
  EXPECT_EQ(part.held(), (ByteRanges{{0, 300}, {600, 1000}}));
  EXPECT_EQ(part.missing(), (ByteRanges{{300, 600}}));
  EXPECT_FALSE(part.whole());
  ASSERT_EQ(part.write(bytes.data() + 300, 300, 300), 0);
  EXPECT_TRUE(part.whole());
  EXPECT_EQ(read_file(part.path()), bytes);

  // A write that fails holds nothing: here the file has been closed.
  Part closed;
  closed.place((folder / "closed.bin").string());
  ASSERT_EQ(closed.open(true), 0);
  ASSERT_EQ(closed.write("abc", 3, 0), 0);
  closed.remove();
  EXPECT_NE(closed.write("def", 3, 3), 0);
  EXPECT_EQ(closed.held(), (ByteRanges{{0, 3}}));

  // A part whose file shrank after it was taken up holds nothing past its
  // end once it is opened.
  Part shrunk;
  shrunk.place((folder / "shrunk.bin").string());
  std::ofstream(shrunk.path(), std::ios::binary) << std::string(1000, 'x');
  ASSERT_TRUE(download::store_validator(shrunk.path(), v1));
  ASSERT_TRUE(download::store_ranges(shrunk.path(), ByteRanges{{0, 1000}}));
  ASSERT_TRUE(shrunk.take_up_kept(v1));
  fs::resize_file(shrunk.path(), 200);
  ASSERT_EQ(shrunk.open(true), 0);
  EXPECT_EQ(shrunk.held(), (ByteRanges{{0, 200}}));
  shrunk.remove();
  EXPECT_FALSE(fs::exists(shrunk.path()));
  ASSERT_EQ(shrunk.open(true), 0);
  EXPECT_TRUE(shrunk.held().empty());
}

// A transfer that writes from the first byte leaves what its size says,
// never past the announced length; starting again empties file and map.
TEST_F(PartTest, TakesAnInOrderTransferBySizeAndStartsAgainEmpty) {
  Part part;
  part.place(destination);
  part.set_version(v1);
  leave_part(700, std::nullopt, std::nullopt);
  EXPECT_EQ(part.held_in_order(), 700u);
  EXPECT_EQ(part.held(), (ByteRanges{{0, 700}}));
  leave_part(1500, std::nullopt, std::nullopt);
  EXPECT_EQ(part.held_in_order(), 1500u);
  EXPECT_EQ(part.held(), (ByteRanges{{0, 1000}}));
  part.set_length(0);
  part.held_in_order();
  EXPECT_EQ(part.held(), (ByteRanges{{0, 1500}}));

  ASSERT_EQ(part.open(false), 0);
  ASSERT_EQ(part.start_again(), 0);
  EXPECT_TRUE(part.held().empty());
  EXPECT_EQ(fs::file_size(part.path()), 0u);
}

// What a later run needs travels with the file: the version, the source
// and the map, which a fresh part of the same destination takes up.
TEST_F(PartTest, KeepsVersionSourceAndMapWithTheFile) {
  const download::KeptSource source{"http://files.example/f", "", "https://pan.example/s/1",
                                    "Agent/1", false};
  {
    Part part;
    part.place(destination);
    part.set_version(v1);
    part.keep(source);  // nothing made yet: nothing kept
    EXPECT_FALSE(fs::exists(part.path()));
    ASSERT_EQ(part.open(true), 0);
    ASSERT_EQ(part.write("abcd", 4, 100), 0);
    part.keep(source);
    ASSERT_EQ(part.write("ef", 2, 104), 0);  // not yet kept
  }
  EXPECT_EQ(download::load_source(download::part_path(destination)), source);
  Part later;
  later.place(destination);
  ASSERT_TRUE(later.take_up_kept(std::nullopt));
  EXPECT_EQ(later.version(), v1);
  EXPECT_EQ(later.held(), (ByteRanges{{100, 104}}));
  ASSERT_EQ(later.open(false), 0);
  ASSERT_EQ(later.write("ef", 2, 104), 0);
  later.save_map();
  EXPECT_EQ(download::load_ranges(later.path()), (ByteRanges{{100, 106}}));
}

// The whole file takes its name only where none has appeared meanwhile,
// unless the user chose to replace it; nothing of the part's attributes
// goes with it.
TEST_F(PartTest, TakesItsNameWithoutOverwritingUnlessAsked) {
  const auto finished_part = [&](const std::string& text) {
    auto part = std::make_unique<Part>();
    part->place(destination);
    part->set_version({"\"v1\"", "", text.size()});
    EXPECT_EQ(part->open(true), 0);
    EXPECT_EQ(part->write(text.data(), text.size(), 0), 0);
    part->keep({"http://files.example/f", "", "", "", false});
    return part;
  };
  auto part = finished_part("new bytes");
  std::ofstream(destination) << "appeared meanwhile";
  EXPECT_EQ(part->put_in_place(destination, false), EEXIST);
  EXPECT_EQ(read_file(destination), "appeared meanwhile");
  EXPECT_EQ(read_file(part->path()), "new bytes");

  EXPECT_EQ(part->put_in_place(destination, true), 0);
  EXPECT_EQ(read_file(destination), "new bytes");
  EXPECT_FALSE(fs::exists(part->path()));
  EXPECT_EQ(download::load_validator(destination), std::nullopt);
  EXPECT_EQ(download::load_source(destination), std::nullopt);

  fs::remove(destination);
  part = finished_part("third");
  EXPECT_EQ(part->put_in_place(destination, false), 0);
  EXPECT_EQ(read_file(destination), "third");
}

TEST(PartFile, KeepsItsSourceWithIt) {
  const download::KeptSource source{"http://files.example/f?a=1", "http://pages.example/",
                                    "https://pan.example/s/1", "Agent/1.0 (X11)", true};
  EXPECT_EQ(download::KeptSource::parse(source.serialize()), source);
  // A name added by a later version is passed over; no address, no source.
  EXPECT_EQ(download::KeptSource::parse("url=http://a/\nlater=1")->url, "http://a/");
  EXPECT_FALSE(download::KeptSource::parse("referrer=http://a/"));
}

TEST(PartFile, KeepsTheValidatorWithThePart) {
  using download::Validator;
  const fs::path path = fs::temp_directory_path() / ("valdrune-part-" + std::to_string(getpid()));
  std::ofstream(path) << "bytes";
  const Validator validator{"\"abc\"", "Sat, 12 Dec 2026 10:00:00 GMT", 123456789};
  ASSERT_TRUE(download::store_validator(path.string(), validator));
  EXPECT_EQ(download::load_validator(path.string()), validator);
  fs::remove(path);
  EXPECT_EQ(download::load_validator(path.string()), std::nullopt);
  EXPECT_EQ(Validator::parse("12\nonly etag"), (Validator{"only etag", "", 12}));
  EXPECT_EQ(Validator::parse("not a number\n\"e\""), std::nullopt);
}

// The file goes to the disk in a worker thread; the end is told from the
// loop, never from inside the call, with the error where there is one, and
// not at all once the owner has let go.
TEST(PartFile, SyncsInAWorkerAndTellsTheEndFromTheLoop) {
  const fs::path path = fs::temp_directory_path() / ("valdrune-sync-" + std::to_string(getpid()));
  download::PartFile file;
  ASSERT_EQ(file.open(path.string(), true), 0);
  ASSERT_EQ(file.write_at("bytes", 5, 0), 0);
  std::optional<int> synced;
  auto sync = file.sync([&](int error) { synced = error; });
  EXPECT_FALSE(synced);
  ASSERT_TRUE(spin_until([&] { return synced.has_value(); }));
  EXPECT_EQ(*synced, 0);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  download::PartFile pipe_file;
  ASSERT_EQ(pipe_file.open("/proc/self/fd/" + std::to_string(pipe_ends[1]), false), 0);
  std::optional<int> refused;
  auto pipe_sync = pipe_file.sync([&](int error) { refused = error; });
  ASSERT_TRUE(spin_until([&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, EINVAL);  // a pipe keeps nothing on a disk

  // Let go of before its end: the worker finishes, and nothing is told.
  // Its work is over once the descriptor it wrote through is closed.
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto descriptors = open_descriptors();
  bool told = false;
  auto dropped = file.sync([&](int) { told = true; });
  dropped.reset();
  ASSERT_TRUE(spin_until([&] { return open_descriptors() <= descriptors; }));
  EXPECT_FALSE(told);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  fs::remove(path);
}

}  // namespace
