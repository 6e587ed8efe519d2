// File names from Content-Disposition headers whose bytes are not UTF-8,
// and the raw header read again from a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
