// File names from Content-Disposition headers whose bytes are not UTF-8,
// the raw header read again from a real server on 127.0.0.1, and names
// longer than a folder takes.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/download/destinations.h"
#include "platform/download/first_transfer.h"
#include "platform/download/part.h"
#include "platform/web/file_name.h"
#include "platform/web/raw_header.h"
#include "tests/support/raw_http_server.h"

namespace {

using platform::gb18030_file_name;

const std::string gbk_report = "\xb1\xa8\xb8\xe6";  // 报告 in GBK

TEST(Gb18030FileName, DecodesRawGbkAndLeavesEverythingElseToTheToolkit) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"attachment; filename=\"" + gbk_report + ".zip\"", "报告.zip"},
      {"attachment; filename=" + gbk_report + ".zip; size=4", "报告.zip"},
      {"Attachment; FileName = \"" + gbk_report + " \\\"1\\\".zip\"", "报告 \"1\".zip"},
      // A name in UTF-8, an encoded name, or none: the toolkit's reading stands.
      {"attachment; filename=\"报告.zip\"", std::nullopt},
      {"attachment; filename=\"" + gbk_report + ".zip\"; filename*=UTF-8''%E6%8A%A5.zip",
       std::nullopt},
      {"attachment", std::nullopt},
      {"inline; name=\"" + gbk_report + "\"", std::nullopt},
      // Bytes that are not GB18030 either.
      {"attachment; filename=\"\x80\x80\x80\"", std::nullopt},
      // Nothing that leaves the chosen folder or hides the file.
      {"attachment; filename=\"../" + gbk_report + "/x.zip\"", "_报告_x.zip"},
      {"attachment; filename=\"." + gbk_report + "\"", "报告"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(gb18030_file_name(c.header), c.name);
  }
}

TEST(HeadContentDisposition, ReadsTheHeaderByteForByteWithAHeadRequest) {
  test_support::RawHttpServer server(test_support::Reply{
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-disposition:  attachment; filename=\"" +
      gbk_report + ".zip\"\r\n\r\n"});
  EXPECT_EQ(platform::head_content_disposition(server.url("/f?id=1")),
            "attachment; filename=\"" + gbk_report + ".zip\"");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("HEAD /f?id=1 HTTP/1.0\r\n"));
  EXPECT_NE(server.requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
}

TEST(HeadContentDisposition, GivesNothingWithoutTheHeaderOrAServer) {
  test_support::RawHttpServer server(
      test_support::Reply{test_support::RawHttpServer::response(200, "")});
  EXPECT_EQ(platform::head_content_disposition(server.url("/")), std::nullopt);
  EXPECT_EQ(platform::head_content_disposition(
                "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/"),
            std::nullopt);
  EXPECT_EQ(platform::head_content_disposition("ftp://127.0.0.1/x"), std::nullopt);
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ShortenedName, CutsAtACharacterBoundaryAndKeepsTheExtension) {
  const std::string han = "报";                  // 3 bytes in UTF-8
  const std::string emoji = "\xF0\x9F\x93\xA6";  // 4 bytes
  struct Case {
    const char* what;
    std::string name;
    std::size_t limit;
    std::string shortened;
  };
  const std::vector<Case> cases = {
      {"300 bytes of three-byte characters and an extension", repeated(han, 99) + "a.zip", 234,
       repeated(han, 76) + ".zip"},
      {"only multibyte characters", repeated(han, 100), 234, repeated(han, 78)},
      {"four-byte characters, a cut that falls inside one", "x" + repeated(emoji, 75) + ".txt", 234,
       "x" + repeated(emoji, 57) + ".txt"},
      {"a compressed tar archive keeps both extensions", repeated("ab", 150) + ".tar.gz", 100,
       repeated("ab", 46) + "a.tar.gz"},
      {"exactly at the limit", repeated(han, 76) + "ab.bin", 234, repeated(han, 76) + "ab.bin"},
      {"one byte over it", repeated(han, 76) + "abc.bin", 234, repeated(han, 76) + "ab.bin"},
      {"a dot late in a sentence is no extension to keep", "a." + repeated(han, 100), 234,
       "a." + repeated(han, 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shortened = download::shortened_name(c.name, c.limit);
    EXPECT_EQ(shortened, c.shortened);
    EXPECT_LE(shortened.size(), c.limit);
    EXPECT_TRUE(g_utf8_validate(shortened.data(), static_cast<gssize>(shortened.size()), nullptr));
  }
}

// Creates an empty file at `path`: 0, or the errno value.
int create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Every file the program writes beside a destination at the limit fits the
// folder, a second copy's numbered name too, and the limit is the folder's
// own: one byte more for the longest of them does not fit.
TEST(DestinationNameLimit, LeavesRoomForEveryFileBesideTheDestination) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("valdrune-names-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::size_t limit = download::destination_name_limit(folder.string());
  ASSERT_GT(limit, 64u);
  const std::string han = "报";
  const std::string name = download::shortened_name(repeated(han, 100) + ".bin", limit);
  ASSERT_LE(name.size(), limit);
  ASSERT_GT(name.size(), limit - han.size());
  const std::string destination = (folder / name).string();
  const std::string incoming = download::first_transfer_path(destination);
  for (const std::string& path :
       {destination, download::part_path(destination), incoming, incoming + ".wkdownload"}) {
    SCOPED_TRACE(path.size());
    EXPECT_EQ(create(path), 0);
  }
  // The destination exists now: a second copy takes a numbered name, which
  // fits as well.
  const std::string second = download::free_name(destination);
  const std::string second_name = fs::path(second).filename().string();
  EXPECT_LE(second_name.size(), limit);
  EXPECT_TRUE(second_name.ends_with(" (1).bin")) << second_name;
  EXPECT_TRUE(
      g_utf8_validate(second_name.data(), static_cast<gssize>(second_name.size()), nullptr));
  const std::string second_incoming = download::first_transfer_path(second);
  EXPECT_EQ(create(second_incoming + ".wkdownload"), 0);
  EXPECT_EQ(create(download::part_path(second)), 0);
  // One byte more than the longest name beside a destination at the limit.
  EXPECT_EQ(
      create((folder / ("." + std::string(limit + 1, 'n') + ".incoming.wkdownload")).string()),
      ENAMETOOLONG);
  fs::remove_all(folder);
}

}  // namespace
