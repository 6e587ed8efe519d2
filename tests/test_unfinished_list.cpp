// The list of unfinished downloads in the state folder: what it keeps, how it
// is written, and what becomes of a list that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/download/unfinished_list.h"
#include "tests/support/test_files.h"

namespace {

using test_support::read_file;

namespace fs = std::filesystem;
using download::UnfinishedDownload;

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class UnfinishedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("valdrune-unfinished-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "parts");
    // Not made yet: saving makes it.
    folder = root / "state" / "valdrune";
  }
  void TearDown() override { fs::remove_all(root); }

  // A download whose part file exists, named `name` in the parts folder.
  UnfinishedDownload download_named(const std::string& name) {
    const fs::path part = root / "parts" / (name + ".part");
    write_file(part, "some bytes");
    return {part.string(), (root / name).string()};
  }

  fs::path list() const { return folder / download::unfinished_file_name; }

  fs::path root;
  fs::path folder;
};

TEST_F(UnfinishedListTest, KeepsEveryDownloadAsItWasGiven) {
  const std::vector<UnfinishedDownload> downloads = {
      download_named("report 2024.pdf"),
      download_named("中文 文件名.zip"),
      download_named("a=b; c #d [e]"),
      download_named("line\nbreak\ttab \\back"),
      download_named("  leading and trailing  "),
      // A name from a file system in GBK, which is not UTF-8.
      download_named("\xb2\xe2\xca\xd4"),
  };
  std::vector<UnfinishedDownload> given = downloads;
  given[5].destination = "/tmp/\xb2\xe2\xca\xd4 saved";

  ASSERT_TRUE(download::save_unfinished(folder.string(), given));
  const auto loaded = download::load_unfinished(folder.string());
  EXPECT_FALSE(loaded.set_aside) << loaded.set_aside->reason;
  EXPECT_EQ(loaded.downloads, given);

  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(list()), 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{download::unfinished_file_name});
}

TEST_F(UnfinishedListTest, ASaveReplacesTheListWhole) {
  ASSERT_TRUE(download::save_unfinished(
      folder.string(), {download_named("a"), download_named("b"), download_named("c")}));
  struct stat before {};
  ASSERT_EQ(stat(list().c_str(), &before), 0);

  const std::vector<UnfinishedDownload> now = {download_named("d")};
  ASSERT_TRUE(download::save_unfinished(folder.string(), now));
  EXPECT_EQ(download::load_unfinished(folder.string()).downloads, now);
  // A new file renamed over the old one, not the old one written again:
  // a reader, or a crash, meets one list or the other, never half of each.
  struct stat after {};
  ASSERT_EQ(stat(list().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(list()), 0600u);

  ASSERT_TRUE(download::save_unfinished(folder.string(), {}));
  const auto empty = download::load_unfinished(folder.string());
  EXPECT_TRUE(empty.downloads.empty());
  EXPECT_FALSE(empty.set_aside);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{download::unfinished_file_name});
}

TEST_F(UnfinishedListTest, ADownloadWhosePartIsGoneIsLeftOut) {
  const auto a = download_named("a"), b = download_named("b"), c = download_named("c");
  ASSERT_TRUE(download::save_unfinished(folder.string(), {a, b, c}));
  fs::remove(b.part);
  // A folder where the part was is no part either.
  fs::remove(c.part);
  fs::create_directory(c.part);

  const auto loaded = download::load_unfinished(folder.string());
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_EQ(loaded.downloads, std::vector<UnfinishedDownload>{a});
}

TEST_F(UnfinishedListTest, AMissingListIsAnEmptyOne) {
  const auto loaded = download::load_unfinished(folder.string());
  EXPECT_TRUE(loaded.downloads.empty());
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(UnfinishedListTest, AListThatCannotBeReadIsSetAsideAndReportedOnce) {
  ASSERT_TRUE(
      download::save_unfinished(folder.string(), {download_named("a"), download_named("b")}));
  const std::string whole = read_file(list());
  std::mt19937 generator(5);
  std::string noise(4096, '\0');
  for (char& byte : noise) byte = static_cast<char>(generator());
  const auto without = [&](const std::string& line) {
    std::string text = whole;
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return text.erase(at, text.find('\n', at) + 1 - at);
  };
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    return text.replace(text.find(from), from.size(), to);
  };

  const struct {
    const char* what;
    std::string contents;
  } cases[] = {
      {"random bytes", noise},
      {"empty", ""},
      {"cut in the middle of a line", whole.substr(0, whole.find("destination=") + 10)},
      {"cut between two downloads", whole.substr(0, whole.find("[download 2]"))},
      {"cut inside its last line", whole.substr(0, whole.size() - 3)},
      {"a download without its destination", without("destination=")},
      {"a count that is no number", replaced("downloads=2", "downloads=2x")},
      {"a count that does not fit", replaced("downloads=2", "downloads=3")},
      {"a value that is not UTF-8", replaced("destination=", "destination=\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(list(), c.contents);

    const auto first = download::load_unfinished(folder.string());
    EXPECT_TRUE(first.downloads.empty());
    ASSERT_TRUE(first.set_aside);
    EXPECT_FALSE(first.set_aside->reason.empty());
    EXPECT_FALSE(fs::exists(list()));
    EXPECT_TRUE(first.set_aside->moved_to.starts_with(list().string() + ".broken-"))
        << first.set_aside->moved_to;
    // Kept as it was, for a person to look at.
    EXPECT_TRUE(read_file(first.set_aside->moved_to) == c.contents);

    const auto second = download::load_unfinished(folder.string());
    EXPECT_TRUE(second.downloads.empty());
    EXPECT_FALSE(second.set_aside);
  }
  // Each set aside under a name of its own.
  EXPECT_EQ(names_in(folder).size(), std::size(cases));
  // And the list can be written again.
  const std::vector<UnfinishedDownload> again = {download_named("c")};
  ASSERT_TRUE(download::save_unfinished(folder.string(), again));
  EXPECT_EQ(download::load_unfinished(folder.string()).downloads, again);
}

TEST_F(UnfinishedListTest, AFolderInPlaceOfTheListIsSetAsideToo) {
  fs::create_directories(list());
  const auto loaded = download::load_unfinished(folder.string());
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_TRUE(fs::is_directory(loaded.set_aside->moved_to));
  EXPECT_FALSE(download::load_unfinished(folder.string()).set_aside);
}

TEST_F(UnfinishedListTest, ASaveThatCannotBeWrittenSaysSo) {
  // A file where the folder should be.
  fs::create_directories(folder.parent_path());
  write_file(folder, "in the way");
  EXPECT_FALSE(download::save_unfinished(folder.string(), {download_named("a")}));
  EXPECT_EQ(read_file(folder), "in the way");
}

TEST(UnfinishedListFolder, IsValdruneInTheStateFolderThatXdgStateHomeNames) {
  // Before anything in this process asks GLib for the state folder, which
  // it keeps from the first time on.
  ASSERT_EQ(setenv("XDG_STATE_HOME", "/tmp/valdrune-state-home", 1), 0);
  EXPECT_EQ(download::default_unfinished_folder(), "/tmp/valdrune-state-home/valdrune");
}

}  // namespace
