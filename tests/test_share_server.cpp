// The local resolver's three answers, asked over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/resolver/share_server.h"

namespace {

// The whole answer as bytes, headers untouched: httplib's client decodes
// percent escapes in header values.
std::string raw_get(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    (void)!send(fd, request.data(), request.size(), 0);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("valdrune-share-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "report 2024.pdf", std::ios::binary) << std::string("%PDF\0data", 9);
    std::ofstream(folder.parent_path() / "outside.txt") << "not shared";
    server = std::make_unique<resolver::ShareServer>(folder);
    port = server->bind(0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->run(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    server->stop();
    thread.join();
    std::filesystem::remove_all(folder);
    std::filesystem::remove(folder.parent_path() / "outside.txt");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::filesystem::path folder;
  std::unique_ptr<resolver::ShareServer> server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ShareServerTest, SharePageNamesTheFile) {
  EXPECT_EQ(server->share_page("report 2024.pdf"), base() + "/s/report%202024.pdf");
  const auto page = client->Get("/s/report%202024.pdf");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>report 2024.pdf</h1>"), std::string::npos);
  EXPECT_EQ(client->Get("/s/missing.pdf")->status, 404);
}

TEST_F(ShareServerTest, ResolvesASharePageToTheFilesAddressAsPlainText) {
  // As the program sends it: the page address unescaped after "url=".
  const auto answer = client->Get("/pan/ct.php?url=" + base() + "/s/report%202024.pdf");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(answer->body, base() + "/files/report%202024.pdf");
}

TEST_F(ShareServerTest, AnswersAnUnknownPageWith404AndHtml) {
  for (const std::string page : {"", "https://pan.example/s/missing.pdf", "no share at all",
                                 "http://x/s/..", "http://x/s/sub"}) {
    const auto answer = client->Get("/pan/ct.php?url=" + httplib::detail::encode_query_param(page));
    ASSERT_TRUE(answer) << page;
    EXPECT_EQ(answer->status, 404) << page;
    EXPECT_NE(answer->body.find("<html>"), std::string::npos) << page;
  }
}

TEST_F(ShareServerTest, ServesTheFileAsAnAttachmentWithItsLength) {
  const auto file = client->Get("/files/report%202024.pdf");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, std::string("%PDF\0data", 9));
  EXPECT_EQ(file->get_header_value("Content-Length"), "9");
  EXPECT_NE(raw_get(port, "/files/report%202024.pdf")
                .find("\r\nContent-Disposition: attachment; filename=\"report 2024.pdf\"; "
                      "filename*=UTF-8''report%202024.pdf\r\n"),
            std::string::npos);
}

TEST_F(ShareServerTest, ServesNothingOutsideTheFolder) {
  for (const std::string path : {"/files/..%2Foutside.txt", "/files/%2E%2E", "/files/sub",
                                 "/s/..%2Foutside.txt", "/files/missing"}) {
    const auto answer = client->Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(answer->body.find("not shared"), std::string::npos) << path;
  }
}

}  // namespace
