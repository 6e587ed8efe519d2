// Whatever the web view meets after 下载 reaches the user: the real window,
// the real WebKit view and real servers on 127.0.0.1.  Save dialogs and the
// view's questions are answered through the platform layer's seams, except
// where a test presses keys in the real dialog window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "commands/download.h"
#include "commands/resolve.h"
#include "commands/resolved_address.h"
#include "platform/http/http_fetch.h"
#include "platform/web/downloads.h"
#include "tests/support/main_loop.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

namespace {

using test_support::read_file;

namespace fs = std::filesystem;
using platform::DownloadRow;
using platform::WebAnswer;
using platform::WebQuestion;
using test_support::click;
using test_support::find_button;
using test_support::RawHttpServer;
using test_support::Reply;
using test_support::spin_until;
using State = DownloadRow::State;

std::string object_of(const std::string& request) {
  const std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

const std::string ordinary_file = "the ordinary file\n";

// A desktop of the test's own, set up before GTK starts (GLib reads the XDG
// folders once): its default browser for http is a script that writes each
// address it is given, one a line, to `opened`.
struct PrivateDesktop {
  PrivateDesktop() {
    const fs::path data = root / "data", config = root / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(data / "applications" / "valdrune-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/"
           "http=valdrune-test-browser.desktop\n"
           "x-scheme-handler/https=valdrune-test-browser.desktop\n";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  ~PrivateDesktop() { fs::remove_all(root); }
  const fs::path root =
      fs::temp_directory_path() / ("valdrune-desktop-" + std::to_string(getpid()));
  const fs::path browser = root / "browser.sh";
  const fs::path opened = root / "opened";
} private_desktop;

// A valid WAV file: one second of a square wave near 440 Hz, 8 kHz, 8-bit
// mono.
std::string tone_wav() {
  const auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  std::string samples;
  for (int i = 0; i < 8000; ++i) samples += static_cast<char>((i / 9) % 2 ? 0xc0 : 0x40);
  return "RIFF" + le(36 + samples.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(samples.size(), 4) + samples;
}

// The files and pages the tests navigate to, by object.
Reply serve(const std::string& request) {
  const std::string object = object_of(request);
  static const std::map<std::string, std::string> answers = {
      {"/ordinary.bin",
       RawHttpServer::response(200, ordinary_file,
                               "Content-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"ordinary.bin\"\r\n")},
      {"/expired", RawHttpServer::response(403, "<html><body>链接已失效</body></html>",
                                           "Content-Type: text/html; charset=utf-8\r\n")},
      {"/missing", RawHttpServer::response(404, "not found", "Content-Type: text/plain\r\n")},
      {"/doc.pdf", RawHttpServer::response(200, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n",
                                           "Content-Type: application/pdf\r\n")},
      {"/photo.jpg", RawHttpServer::response(200, std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 12),
                                             "Content-Type: image/jpeg\r\n")},
      {"/notes.txt", RawHttpServer::response(200, "plain text\n", "Content-Type: text/plain\r\n")},
      {"/clip.mp4", RawHttpServer::response(200,
                                            std::string("\0\0\0\x18"
                                                        "ftypmp42",
                                                        12),
                                            "Content-Type: video/mp4\r\n")},
      {"/gbk", RawHttpServer::response(
                   200, "PK\x05\x06",
                   "Content-Type: application/zip\r\n"
                   "Content-Disposition: attachment; filename=\"\xb1\xa8\xb8\xe6.zip\"\r\n")},
      {"/utf8",
       RawHttpServer::response(200, "PK\x05\x06",
                               "Content-Type: application/zip\r\n"
                               "Content-Disposition: attachment; filename=\"报告.zip\"\r\n")},
      {"/encoded", RawHttpServer::response(200, "PK\x05\x06",
                                           "Content-Type: application/zip\r\n"
                                           "Content-Disposition: attachment; filename=\"x.zip\"; "
                                           "filename*=UTF-8''%E6%8A%A5%E5%91%8A.zip\r\n")},
      {"/page", RawHttpServer::response(200, "<html><body><p>a page</p></body></html>",
                                        "Content-Type: text/html\r\n")},
      {"/page?a=1&b=%E4%B8%AD",
       RawHttpServer::response(200, "<html><body><p>a page</p></body></html>",
                               "Content-Type: text/html\r\n")},
      {"/wait",
       RawHttpServer::response(200,
                               "<html><body>wait<script>setTimeout(function() {"
                               " location.href = '/after.bin'; }, 2000);</script></body></html>",
                               "Content-Type: text/html\r\n")},
      {"/after.bin", RawHttpServer::response(200, "after the wait",
                                             "Content-Type: application/octet-stream\r\n")},
      {"/alert",
       RawHttpServer::response(
           200,
           "<html><head><meta "
           "charset=utf-8></head><body><script>alert('下载马上开始');</script></body></html>",
           "Content-Type: text/html\r\n")},
      {"/busy", RawHttpServer::response(200,
                                        "<html><body><script>setTimeout(function() {"
                                        " for (;;) {} }, 0);</script></body></html>",
                                        "Content-Type: text/html\r\n")},
      {"/confirm",
       RawHttpServer::response(200,
                               "<html><body><script>if (confirm('确定下载？')) "
                               "location.href = '/ordinary.bin';</script></body></html>",
                               "Content-Type: text/html; charset=utf-8\r\n")},
      {"/prompt",
       RawHttpServer::response(200,
                               "<html><body><script>location.href = '/answer?' + "
                               "encodeURIComponent(prompt('code', 'x'));</script></body></html>",
                               "Content-Type: text/html\r\n")},
      {"/answer?abc", RawHttpServer::response(200, "abc", "Content-Type: text/plain\r\n")},
      {"/broken",
       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n100\r\nonly a part"},
      {"/leave",
       RawHttpServer::response(200,
                               "<html><body>leave<script>addEventListener('beforeunload', "
                               "function(e) { e.preventDefault(); e.returnValue = 'stay'; });"
                               "</script></body></html>",
                               "Content-Type: text/html\r\n")},
      {"/tone.wav", RawHttpServer::response(200, tone_wav(), "Content-Type: audio/wav\r\n")},
      // The page tells the server what its media does: whether it plays,
      // and how a play() without a gesture ends.
      {"/autoplay",
       RawHttpServer::response(200,
                               "<html><body><audio id=a autoplay src=/tone.wav></audio><script>"
                               "var a = document.getElementById('a');"
                               "function tell(what) { fetch('/report?' + what); }"
                               "a.onplaying = function() { tell('playing'); };"
                               "a.oncanplaythrough = function() { tell('ready-paused-' + "
                               "a.paused); };"
                               "a.onerror = function() { tell('error'); };"
                               "a.play().then(function() { tell('play-resolved'); },"
                               " function(e) { tell('play-' + e.name); });"
                               "</script></body></html>",
                               "Content-Type: text/html\r\n")},
      {"/popup",
       RawHttpServer::response(200,
                               "<html><body><script>window.open('/popped');</script>"
                               "<a id=a target=_blank href=/popped>x</a><script>"
                               "document.getElementById('a').click();</script></body></html>",
                               "Content-Type: text/html\r\n")},
  };
  if (object == "/login") {
    if (request.find("Authorization: Basic dTpw") != std::string::npos)  // u:p
      return Reply{RawHttpServer::response(200, "secret file",
                                           "Content-Type: application/octet-stream\r\n")};
    return Reply{RawHttpServer::response(401, "<html>login</html>",
                                         "Content-Type: text/html\r\n"
                                         "WWW-Authenticate: Basic realm=\"files\"\r\n")};
  }
  if (object == "/long-name") {
    std::string name;
    for (int i = 0; i < 99; ++i) name += "报";
    return Reply{RawHttpServer::response(200, "a file with a long name",
                                         "Content-Type: application/zip\r\n"
                                         "Content-Disposition: attachment; filename=\"" +
                                             name + "a.zip\"\r\n")};
  }
  if (object.starts_with("/report?"))
    return Reply{RawHttpServer::response(200, "", "Content-Type: text/plain\r\n")};
  const auto it = answers.find(object);
  return Reply{it != answers.end() ? it->second : RawHttpServer::response(500, "?")};
}

class WebViewAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolvedAddress.clear();
    folder = fs::temp_directory_path() / ("valdrune-answers-" + std::to_string(getpid()));
    fs::create_directories(folder);
    window =
        std::make_unique<ui::MainWindow>(&commands::onResolveClicked, &commands::onDownloadClicked);
    // A navigation's own row would come and go between the rows that these
    // tests count: it shows after an hour here, except where a test asks.
    window->browser_view().set_navigation_timing({std::chrono::hours(1), std::chrono::hours(1)});
    window->browser_view().set_destination_asker(
        [this](Gtk::Window*, const std::string& name, platform::DestinationAnswer answer) {
          asked_names.push_back(name);
          answer((folder / ("saved-" + std::to_string(asked_names.size()))).string());
        });
    ASSERT_TRUE(test_support::present_and_wait(*window));
  }
  void TearDown() override {
    window.reset();
    platform::end_http_session();
    fs::remove_all(folder);
  }

  // Answers the view's questions from here on with `answer`, or leaves them
  // open when it is unset.
  void answer_questions_with(std::optional<WebAnswer> answer) {
    next_answer = answer;
    if (asker_set) return;
    asker_set = true;
    window->browser_view().set_question_asker(
        [this](Gtk::Window* parent, const WebQuestion& question,
               platform::WebAnswerCallback callback) -> platform::WebQuestionWithdrawal {
          questions.push_back(question);
          question_parent = parent;
          if (next_answer) callback(*next_answer);
          return [this] { ++withdrawn; };
        });
  }

  void download(const std::string& address) {
    resolvedAddress = address;
    click(window->control(ui::Control::按钮2));
  }

  platform::Downloads& downloads() { return *window->browser_view().downloads(); }

  // WebKit's own view, once the engine is loaded.
  WebKitWebView* web_view() {
    Gtk::Widget* child = window->control(ui::Control::超文本浏览框1).get_first_child();
    return child && WEBKIT_IS_WEB_VIEW(child->gobj()) ? WEBKIT_WEB_VIEW(child->gobj()) : nullptr;
  }

  // Whether the page told the server `what` (see /autoplay).
  bool reported(const std::string& what) const {
    for (const auto& request : server.requests())
      if (object_of(request) == "/report?" + what) return true;
    return false;
  }

  // Waits until there are `count` rows and the last one is past running;
  // otherwise says what the server and the rows saw.
  const DownloadRow* row_ended(std::size_t count) {
    const bool ended = spin_until([&] {
      const auto* d = window->browser_view().downloads();
      if (!d || d->rows().size() < count) return false;
      return d->rows()[count - 1]->state() != State::running;
    });
    if (ended) return downloads().rows()[count - 1];
    std::string seen = "requests:";
    for (const auto& request : server.requests())
      seen += "\n  " + request.substr(0, request.find("\r\n"));
    if (const auto* d = window->browser_view().downloads())
      for (const DownloadRow* row : d->rows()) seen += "\nrow: " + row->status_text();
    ADD_FAILURE() << "row " << count << " did not end; questions: " << questions.size() << "\n"
                  << seen;
    return nullptr;
  }

  // Then 下载 of an ordinary file still saves it, byte for byte.
  void expect_ordinary_download_after(std::size_t rows_before) {
    download(server.url("/ordinary.bin"));
    const DownloadRow* row = row_ended(rows_before + 1);
    ASSERT_NE(row, nullptr) << "the next download did not start";
    ASSERT_EQ(row->state(), State::saved) << row->status_text();
    EXPECT_EQ(read_file(folder / ("saved-" + std::to_string(asked_names.size()))), ordinary_file);
  }

  RawHttpServer server{&serve};
  fs::path folder;
  std::vector<std::string> asked_names;
  std::vector<WebQuestion> questions;
  Gtk::Window* question_parent = nullptr;
  int withdrawn = 0;
  std::optional<WebAnswer> next_answer;
  bool asker_set = false;
  std::unique_ptr<ui::MainWindow> window;
};

struct FailureCase {
  const char* what;
  std::function<std::string(const RawHttpServer&)> address;
  std::vector<std::string> row_says;
};

TEST_F(WebViewAnswersTest, AFailedNavigationGetsARowInChineseAndWritesNothing) {
  const std::vector<FailureCase> cases = {
      {"403 with an HTML body",
       [](auto& s) { return s.url("/expired"); },
       {"链接可能已经过期，请重新解析", "HTTP 403"}},
      {"404", [](auto& s) { return s.url("/missing"); }, {"链接可能已经过期", "HTTP 404"}},
      {"a host that does not resolve",
       [](auto&) { return "http://no-such-host.invalid/f.zip"; },
       {"找不到服务器"}},
      {"a refused port",
       [](auto&) {
         return "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/f.zip";
       },
       {"连接被拒绝"}},
      {"not an address", [](auto&) { return "not an address"; }, {"这不是可以打开的网址"}},
  };
  answer_questions_with(std::nullopt);
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string address = c.address(server);
    download(address);
    const DownloadRow* row = row_ended(++rows);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state(), State::not_opened);
    for (const auto& words : c.row_says)
      EXPECT_NE(row->status_text().find(words), std::string::npos) << row->status_text();
    // A sentence, not GLib's name of the error's domain.
    EXPECT_EQ(row->status_text().find("quark"), std::string::npos) << row->status_text();
    EXPECT_EQ(row->status_text().find("错误"), std::string::npos) << row->status_text();
    EXPECT_TRUE(downloads().progress_window().get_visible());
  }
  EXPECT_TRUE(asked_names.empty());
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(fs::is_empty(folder));
  expect_ordinary_download_after(rows);
}

TEST_F(WebViewAnswersTest, AnythingButHtmlIsSavedByteForByteUnderItsName) {
  struct FileCase {
    const char* object;
    std::string name;  // proposed in the save dialog
  };
  const std::vector<FileCase> cases = {
      {"/doc.pdf", "doc.pdf"},   {"/photo.jpg", "photo.jpg"}, {"/notes.txt", "notes.txt"},
      {"/clip.mp4", "clip.mp4"}, {"/gbk", "报告.zip"},        {"/utf8", "报告.zip"},
      {"/encoded", "报告.zip"},
  };
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    download(server.url(c.object));
    const DownloadRow* row = row_ended(++rows);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state(), State::saved) << row->status_text();
    ASSERT_EQ(asked_names.size(), rows);
    EXPECT_EQ(asked_names.back(), c.name);
    const std::string sent = serve("GET " + std::string(c.object) + " HTTP/1.1\r\n\r\n").bytes;
    EXPECT_EQ(read_file(folder / ("saved-" + std::to_string(rows))),
              sent.substr(sent.find("\r\n\r\n") + 4));
  }
}

// A name of 302 bytes is proposed shortened, so that the dialog takes it;
// a name of 251 bytes typed in the dialog leaves no room for the part
// beside it, and is shortened too, without replacing the first file.
TEST_F(WebViewAnswersTest, ANameLongerThanTheFolderTakesIsShortened) {
  std::string typed;
  for (int i = 0; i < 82; ++i) typed += "报";
  typed += "x.zip";
  window->browser_view().set_destination_asker(
      [&](Gtk::Window*, const std::string& name, platform::DestinationAnswer answer) {
        asked_names.push_back(name);
        answer((folder / (asked_names.size() == 1 ? name : typed)).string());
      });
  download(server.url("/long-name"));
  const DownloadRow* first = row_ended(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state(), State::saved) << first->status_text();
  ASSERT_EQ(asked_names.size(), 1u);
  const std::string& proposed = asked_names[0];
  // 255 bytes (the Downloads folder's file system) less the room for the
  // hidden first-transfer name beside it; cut between characters.
  EXPECT_LE(proposed.size(), std::size_t{NAME_MAX - 21});
  EXPECT_GE(proposed.size(), std::size_t{NAME_MAX - 21 - 2});
  EXPECT_TRUE(proposed.starts_with("报报报报报报")) << proposed;
  EXPECT_TRUE(proposed.ends_with("报.zip")) << proposed;
  EXPECT_EQ(read_file(folder / proposed), "a file with a long name");

  download(server.url("/long-name"));
  const DownloadRow* second = row_ended(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->state(), State::saved) << second->status_text();
  EXPECT_NE(second->note().find("文件名太长，已缩短为"), std::string::npos) << second->note();
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(folder))
    saved.push_back(entry.path().filename().string());
  ASSERT_EQ(saved.size(), 2u);
  for (const std::string& name : saved) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), std::size_t{NAME_MAX - 21});
    EXPECT_TRUE(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr));
    EXPECT_EQ(read_file(folder / name), "a file with a long name");
  }
  // Both typed and proposed cut to the same name: the second takes a
  // number rather than replacing the first.
  EXPECT_TRUE(saved[0].ends_with(" (1).zip") || saved[1].ends_with(" (1).zip"));
}

TEST_F(WebViewAnswersTest, AScriptGetsTheUsersAnswers) {
  answer_questions_with(WebAnswer{true, "abc", ""});
  download(server.url("/confirm"));
  const DownloadRow* confirmed = row_ended(2);
  ASSERT_NE(confirmed, nullptr);
  EXPECT_EQ(confirmed->state(), State::saved);
  download(server.url("/prompt"));
  const DownloadRow* prompted = row_ended(4);
  ASSERT_NE(prompted, nullptr);
  EXPECT_EQ(prompted->state(), State::saved);
  EXPECT_EQ(read_file(folder / "saved-2"), "abc");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].kind, WebQuestion::Kind::confirm);
  EXPECT_EQ(questions[0].message, "确定下载？");
  EXPECT_EQ(questions[1].kind, WebQuestion::Kind::prompt);
  EXPECT_EQ(questions[1].text, "x");
}

TEST_F(WebViewAnswersTest, ABrokenDownloadSaysWhyInChinese) {
  // With no further attempts the break is shown at once, as after the last.
  // The downloads exist from the click on, and their job takes the policy
  // when the destination is answered: it is set there, before the job.
  window->browser_view().set_destination_asker(
      [this](Gtk::Window*, const std::string& name, platform::DestinationAnswer answer) {
        downloads().list().set_retry_policy({0, std::chrono::milliseconds(0)});
        asked_names.push_back(name);
        answer((folder / "saved-1").string());
      });
  download(server.url("/broken"));
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::failed);
  EXPECT_EQ(row->status_text(), "下载失败：连接意外中断");
  // Nothing under the chosen name; what came waits in the part for 继续.
  EXPECT_FALSE(fs::exists(folder / "saved-1"));
}

TEST_F(WebViewAnswersTest, ALoginIsAskedForAndItsAnswerSent) {
  answer_questions_with(WebAnswer{true, "u", "p"});
  download(server.url("/login"));
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::saved) << row->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), "secret file");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].kind, WebQuestion::Kind::login);
  EXPECT_EQ(questions[0].host, "127.0.0.1");
  EXPECT_NE(questions[0].message.find("files"), std::string::npos);  // the realm
  EXPECT_EQ(question_parent, window.get());
}

TEST_F(WebViewAnswersTest, ACancelledLoginEndsInARow) {
  answer_questions_with(WebAnswer{false, "", ""});
  download(server.url("/login"));
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::not_opened);
  EXPECT_NE(row->status_text().find("HTTP 401"), std::string::npos) << row->status_text();
  EXPECT_TRUE(fs::is_empty(folder));
  expect_ordinary_download_after(1);
}

TEST_F(WebViewAnswersTest, AnUntrustedCertificateIsAskedAboutAndRefusedUnlessTheUserGoesOn) {
  test_support::TlsHttpServer tls(RawHttpServer::response(
      200, "over tls", "Content-Type: application/octet-stream\r\nConnection: close\r\n"));

  answer_questions_with(WebAnswer{false, "", ""});
  download(tls.url("/file.bin"));
  const DownloadRow* refused = row_ended(1);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->state(), State::not_opened);
  EXPECT_NE(refused->status_text().find("证书不受信任"), std::string::npos);
  EXPECT_NE(refused->status_text().find("自签名"), std::string::npos);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].kind, WebQuestion::Kind::certificate);
  EXPECT_EQ(questions[0].host, "127.0.0.1");
  EXPECT_EQ(tls.answered(), 0);

  // Going on holds for the host for the rest of the run: asked once more.
  answer_questions_with(WebAnswer{true, "", ""});
  download(tls.url("/file.bin"));
  const DownloadRow* saved = row_ended(2);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->state(), State::saved) << saved->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), "over tls");
  download(tls.url("/again.bin"));
  ASSERT_NE(row_ended(3), nullptr);
  EXPECT_EQ(questions.size(), 2u);
}

TEST_F(WebViewAnswersTest, APageGetsARowAndItsLaterDownloadOneOfItsOwn) {
  download(server.url("/wait"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->state(), State::web_page);
  EXPECT_NE(page->status_text().find("网页"), std::string::npos);
  EXPECT_TRUE(asked_names.empty());

  // The page moves to its file after two seconds: a row of its own.
  const DownloadRow* file = row_ended(2);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->state(), State::saved) << file->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), "after the wait");
  EXPECT_EQ(downloads().rows()[0]->state(), State::web_page);
}

TEST_F(WebViewAnswersTest, StoppingAPageLeavesTheViewEmpty) {
  download(server.url("/page"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  ASSERT_TRUE(
      spin_until([&] { return window->browser_view().current_address() == server.url("/page"); }));
  auto* row = const_cast<DownloadRow*>(page);
  ASSERT_NE(find_button(*row, "在浏览器中打开"), nullptr);
  Gtk::Button* stop = find_button(*row, "停止网页");
  ASSERT_NE(stop, nullptr);
  click(*stop);
  EXPECT_TRUE(spin_until([&] { return page->state() == State::page_left; }));
  EXPECT_TRUE(
      spin_until([&] { return window->browser_view().current_address() == "about:blank"; }));
  EXPECT_EQ(find_button(*row, "停止网页"), nullptr);
  expect_ordinary_download_after(1);
}

// 下载 pressed again before the server has answered the first press: the
// first load is cancelled, and its end says nothing about the second, whose
// page gets its row.
TEST_F(WebViewAnswersTest, ASecondDownloadOfAnUnansweredAddressStillGetsItsRow) {
  // The server's threads hold their answers until the test lets them go
  // (or a minute has passed, so that a failing test still ends).
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  RawHttpServer slow([released](const std::string&) {
    released.wait_for(std::chrono::minutes(1));
    return Reply{RawHttpServer::response(200, "<html><body>slow</body></html>",
                                         "Content-Type: text/html\r\n")};
  });
  download(slow.url("/slow"));
  ASSERT_TRUE(spin_until([&] { return slow.requests().size() == 1; }));
  download(slow.url("/slow"));
  release.set_value();
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->state(), State::web_page);
}

// 下载 with no address kept replaces the page shown with an empty view, and
// the next download works.
TEST_F(WebViewAnswersTest, ADownloadOfTheEmptyAddressLeavesTheViewEmpty) {
  download(server.url("/page"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  download("");
  EXPECT_TRUE(spin_until([&] { return page->state() == State::page_left; }));
  EXPECT_TRUE(
      spin_until([&] { return window->browser_view().current_address() == "about:blank"; }));
  expect_ordinary_download_after(1);
}

TEST_F(WebViewAnswersTest, APageNeitherOpensWindowsNorBlocksTheNextDownload) {
  struct PageCase {
    const char* object;
    std::optional<WebQuestion::Kind> asks;
  };
  const std::vector<PageCase> cases = {
      {"/alert", WebQuestion::Kind::alert},  // left open
      {"/busy", std::nullopt},               // a script that never ends
      {"/popup", std::nullopt},
  };
  answer_questions_with(std::nullopt);
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    questions.clear();
    withdrawn = 0;
    download(server.url(c.object));
    const DownloadRow* page = row_ended(++rows);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->state(), State::web_page);
    if (c.asks) {
      ASSERT_TRUE(spin_until([&] { return !questions.empty(); }));
      EXPECT_EQ(questions[0].kind, *c.asks);
      EXPECT_EQ(questions[0].message, "下载马上开始");
    } else {
      // The page has run its scripts once its load is over.
      ASSERT_TRUE(
          spin_until([&] { return web_view() && !webkit_web_view_is_loading(web_view()); }));
    }
    expect_ordinary_download_after(rows++);
    if (c.asks) {
      EXPECT_EQ(withdrawn, 1);  // the dialog was closed
    }
    EXPECT_EQ(downloads().rows()[rows - 2]->state(), State::page_left);
  }
  for (const auto& request : server.requests())
    EXPECT_EQ(request.find("/popped"), std::string::npos);
  for (Gtk::Window* shown : Gtk::Window::list_toplevels())
    EXPECT_TRUE(shown == window.get() || shown == &downloads().progress_window() ||
                !shown->get_visible());
}

TEST_F(WebViewAnswersTest, TheLoadedViewKeepsTheFocusStopsNameAndSaysItIsADocument) {
  download(server.url("/page"));
  ASSERT_NE(row_ended(1), nullptr);
  window->control(ui::Control::超文本浏览框1).grab_focus();
  Gtk::Widget* focus = window->get_focus();
  ASSERT_NE(focus, nullptr);
  ASSERT_NE(focus, &window->control(ui::Control::超文本浏览框1));  // WebKit's own widget
  auto* accessible = GTK_ACCESSIBLE(focus->gobj());
  EXPECT_EQ(gtk_accessible_get_accessible_role(accessible), GTK_ACCESSIBLE_ROLE_DOCUMENT);
  char* wrong =
      gtk_test_accessible_check_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL, "网页视图");
  EXPECT_EQ(wrong, nullptr) << wrong;
  g_free(wrong);
}

TEST_F(WebViewAnswersTest, APageThatAsksBeforeBeingLeftDoesNotHoldTheNextDownload) {
  answer_questions_with(std::nullopt);  // a question asked is left open
  download(server.url("/leave"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  ASSERT_TRUE(spin_until([&] { return web_view() && !webkit_web_view_is_loading(web_view()); }));
  // The page moves on by itself, and the user is asked.  WebKit asks
  // before leaving only a page the user has used; a script that the view's
  // owner runs counts as the user's gesture.
  webkit_web_view_evaluate_javascript(web_view(), "location.href = '/after.bin';", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] { return !questions.empty(); }));
  EXPECT_EQ(questions[0].kind, WebQuestion::Kind::leave_page);
  EXPECT_EQ(questions[0].host, "127.0.0.1");
  // 下载 takes that question back and leaves the page without another.
  expect_ordinary_download_after(1);
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(withdrawn, 1);
  EXPECT_EQ(downloads().rows()[0]->state(), State::page_left);
  for (const auto& request : server.requests()) EXPECT_NE(object_of(request), "/after.bin");

  // 停止网页 leaves such a page without asking, too.
  download(server.url("/leave"));
  const DownloadRow* again = row_ended(3);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->state(), State::web_page);
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(web_view()); }));
  webkit_web_view_evaluate_javascript(web_view(), "document.body.click();", -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  Gtk::Button* stop = find_button(*const_cast<DownloadRow*>(again), "停止网页");
  ASSERT_NE(stop, nullptr);
  click(*stop);
  // The view has left the page once it has loaded nothing.
  EXPECT_TRUE(spin_until([&] {
    return window->browser_view().current_address() == "about:blank" &&
           !webkit_web_view_is_loading(web_view());
  }));
  EXPECT_EQ(questions.size(), 1u);
}

TEST_F(WebViewAnswersTest, MediaDoesNotPlayByItself) {
  download(server.url("/autoplay"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  // The page's play() ends one way or the other; then the media has had
  // its time to start.
  ASSERT_TRUE(spin_until([&] {
    for (const auto& request : server.requests())
      if (object_of(request).starts_with("/report?play-")) return true;
    return false;
  }));
  test_support::spin_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(reported("play-NotAllowedError"));
  EXPECT_FALSE(reported("playing"));
  EXPECT_FALSE(reported("ready-paused-false"));
}

TEST_F(WebViewAnswersTest, OpenInBrowserHandsThePagesAddressToTheDesktop) {
  const std::string address = server.url("/page?a=1&b=%E4%B8%AD");
  download(address);
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  Gtk::Button* open = find_button(*const_cast<DownloadRow*>(page), "在浏览器中打开");
  ASSERT_NE(open, nullptr);
  fs::remove(private_desktop.opened);
  click(*open);
  // The script writes its line in one go; the line is there once it ends.
  ASSERT_TRUE(spin_until([&] { return read_file(private_desktop.opened).ends_with("\n"); }));
  EXPECT_EQ(read_file(private_desktop.opened), address + "\n");
  // The page stays where it was.
  EXPECT_EQ(page->state(), State::web_page);
}

// A page out of sight whose script keeps a core busy is stopped after ten
// seconds, and its row says why; the engine may then go, and the next
// download goes through.
TEST_F(WebViewAnswersTest, APageThatKeepsACoreBusyIsStoppedAndItsRowSaysSo) {
  window->browser_view().set_engine_idle_time(std::chrono::milliseconds(500));
  download(server.url("/busy"));
  const DownloadRow* page = row_ended(1);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->state(), State::web_page);
  ASSERT_TRUE(
      spin_until([&] { return page->state() == State::page_left; }, std::chrono::seconds(90)))
      << "the page still runs";
  EXPECT_NE(page->status_text().find("网页占用处理器过久"), std::string::npos)
      << page->status_text();
  EXPECT_TRUE(spin_until([&] { return !window->browser_view().engine_loaded(); }));
  expect_ordinary_download_after(1);
}

// Answers GET /file with a small file and everything else as `first` says,
// noting when each request came.
struct BusyHost {
  explicit BusyHost(std::function<Reply(int get)> reply) : reply(std::move(reply)) {}
  Reply operator()(const std::string& request) {
    std::lock_guard lock(mutex);
    if (!request.starts_with("GET ")) return Reply{RawHttpServer::response(405, "")};
    gets.push_back(std::chrono::steady_clock::now());
    return reply(static_cast<int>(gets.size()));
  }
  std::vector<std::chrono::steady_clock::time_point> got() {
    std::lock_guard lock(mutex);
    return gets;
  }
  std::function<Reply(int get)> reply;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> gets;
};

const std::string busy_file = "the file of a busy host\n";
Reply busy_file_reply() {
  return Reply{
      RawHttpServer::response(200, busy_file,
                              "Content-Type: application/octet-stream\r\n"
                              "Content-Disposition: attachment; filename=\"busy.bin\"\r\n")};
}

// The text of the first row that says `words`, or empty.
std::string row_saying(const platform::Downloads& downloads, const std::string& words) {
  for (const DownloadRow* row : downloads.rows())
    if (row->status_text().find(words) != std::string::npos) return row->status_text();
  return {};
}

TEST_F(WebViewAnswersTest, ABusyHostIsAskedAgainAfterTheWaitItNames) {
  BusyHost host([](int get) {
    if (get > 1) return busy_file_reply();
    return Reply{RawHttpServer::response(503, "<html>busy</html>",
                                         "Content-Type: text/html\r\nRetry-After: 2\r\n")};
  });
  RawHttpServer busy([&host](const std::string& request) { return host(request); });
  window->browser_view().set_navigation_timing({});  // the program's own
  download(busy.url("/file"));
  // The row says that it waits, and why.
  std::string waiting;
  ASSERT_TRUE(spin_until([&] {
    if (window->browser_view().downloads()) waiting = row_saying(downloads(), "秒后重试");
    return !waiting.empty() || host.got().size() > 1;
  }));
  EXPECT_NE(waiting.find("服务器暂时无法处理请求（HTTP 503）"), std::string::npos) << waiting;
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::saved) << row->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), busy_file);
  // The waiting row went with the answer: one row, the download's.
  EXPECT_EQ(downloads().rows().size(), 1u);
  const auto gets = host.got();
  ASSERT_EQ(gets.size(), 2u);
  // The program waited as long as the host asked, or longer.
  EXPECT_GE(gets[1] - gets[0], std::chrono::milliseconds(1900));
}

TEST_F(WebViewAnswersTest, AHostBusyForEveryAttemptFailsWithContinue) {
  std::atomic<bool> serving{false};
  BusyHost host([&serving](int) {
    if (serving) return busy_file_reply();
    return Reply{RawHttpServer::response(429, "slow down",
                                         "Content-Type: text/plain\r\nRetry-After: 0\r\n")};
  });
  RawHttpServer busy([&host](const std::string& request) { return host(request); });
  download(busy.url("/file"));
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->state(), State::failed) << row->status_text();
  EXPECT_EQ(row->status_text(), "下载失败：请求过于频繁，服务器暂时拒绝（HTTP 429）");
  // The first request and five more, then no more by itself.
  EXPECT_EQ(host.got().size(), 6u);
  serving = true;
  Gtk::Button* resume = find_button(const_cast<DownloadRow&>(*row), "继续");
  ASSERT_NE(resume, nullptr);
  click(*resume);
  // The same navigation again: its row goes with the answer, and the file
  // is saved in a row of its own.
  const DownloadRow* saved = row_ended(1);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->state(), State::saved) << saved->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), busy_file);
  EXPECT_EQ(downloads().rows().size(), 1u);
}

// A host that sends its headers and then a byte a second, and one that
// sends nothing at all: WebKit tells nothing until it has enough of the
// body to know what it is, and the row says what is going on.
TEST_F(WebViewAnswersTest, AHostThatSendsNothingUsefulGetsARowThatSaysSo) {
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 100000\r\n\r\n";
  struct Case {
    const char* what;
    Reply reply;
    const char* answered;  // what the row says once the host has answered
    const char* silent;    // and once the wait is over
  };
  const std::vector<Case> cases = {
      {"headers, then a byte a second",
       Reply{headers, false, true, std::chrono::seconds(1), 1, headers.size()},
       "服务器已应答（HTTP 200），正在等待文件的数据…", "服务器已应答，但 8 秒内几乎没有发来数据"},
      {"nothing at all", Reply{"", true}, "正在连接 127.0.0.1…", "服务器 8 秒内没有应答"},
  };
  // The silence is shortened from 30 s; the row's first words have 7 s to
  // be seen before it.
  window->browser_view().set_navigation_timing({std::chrono::seconds(1), std::chrono::seconds(8)});
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpServer host(c.reply);
    download(host.url("/file"));
    ++rows;
    const DownloadRow* row = nullptr;
    ASSERT_TRUE(spin_until([&] {
      const auto* d = window->browser_view().downloads();
      row = d && d->rows().size() == rows ? d->rows().back() : nullptr;
      return row && row->status_text() == c.answered;
    })) << (row ? row->status_text() : "no row");
    EXPECT_EQ(row->state(), State::running);
    ASSERT_TRUE(spin_until([&] { return row->status_text() == c.silent; })) << row->status_text();
    auto& shown = const_cast<DownloadRow&>(*row);
    // 重试 asks the host again, in the same row.
    const std::size_t asked = host.requests().size();
    Gtk::Button* retry = find_button(shown, "重试");
    ASSERT_NE(retry, nullptr);
    click(*retry);
    ASSERT_TRUE(spin_until([&] { return host.requests().size() > asked; }));
    ASSERT_EQ(downloads().rows().size(), rows);
    EXPECT_EQ(downloads().rows().back(), row);
    EXPECT_TRUE(spin_until([&] { return row->status_text() == c.answered; })) << row->status_text();
    // 取消 stops the navigation and ends the row; the host sees its
    // connections closed.
    Gtk::Button* cancel = find_button(shown, "取消");
    ASSERT_NE(cancel, nullptr);
    click(*cancel);
    EXPECT_EQ(row->state(), State::cancelled);
    EXPECT_EQ(row->status_text(), "已取消");
    EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(web_view()); }));
  }
  EXPECT_TRUE(asked_names.empty());
  expect_ordinary_download_after(rows);
}

// The visible dialog window titled `title`, if one is shown.
Gtk::Window* shown_dialog(const std::string& title) {
  for (Gtk::Window* shown : Gtk::Window::list_toplevels())
    if (shown->get_visible() && shown->get_title().raw() == title) return shown;
  return nullptr;
}

TEST_F(WebViewAnswersTest, TheLoginDialogIsARealWindowAnsweredWithTheKeyboard) {
  download(server.url("/login"));
  // The server's question reaches the user before anything else does: a
  // row first would mean that WebKit dropped the question unasked (it does
  // when the question comes before the load's start, seen on a busy
  // machine) and the download ended in "HTTP 401".
  Gtk::Window* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    dialog = shown_dialog("需要登录");
    return dialog || (window->browser_view().downloads() && !downloads().rows().empty());
  }));
  ASSERT_NE(dialog, nullptr) << "no login was asked; the row says "
                             << downloads().rows()[0]->status_text();
  EXPECT_EQ(dialog->get_transient_for(), window.get());
  EXPECT_TRUE(dialog->get_modal());
  ASSERT_TRUE(spin_until([&] { return dialog->is_active(); }));
  test_support::press_key("u");
  test_support::press_key("Tab");
  test_support::press_key("p");
  test_support::press_key("Return");
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::saved) << row->status_text();
  EXPECT_EQ(read_file(folder / "saved-1"), "secret file");
  EXPECT_EQ(shown_dialog("需要登录"), nullptr);
}

TEST_F(WebViewAnswersTest, EnterInTheCertificateDialogDoesNotGoOn) {
  test_support::TlsHttpServer tls(RawHttpServer::response(200, "over tls"));
  download(tls.url("/file.bin"));
  Gtk::Window* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = shown_dialog("证书不受信任")) != nullptr; }));
  ASSERT_TRUE(spin_until([&] { return dialog->is_active(); }));
  test_support::press_key("Return");
  const DownloadRow* row = row_ended(1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->state(), State::not_opened);
  EXPECT_EQ(tls.answered(), 0);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(WebViewAnswersTest, TheDownloadsWindowGrowsWithItsRowsAndShowsTheNewest) {
  // Past eight rows the list scrolls, and the newest must still come into
  // sight once it has its size (it was left one row below the edge).
  std::vector<int> heights;
  for (std::size_t rows = 1; rows <= 12; ++rows) {
    download(server.url("/missing"));
    ASSERT_NE(row_ended(rows), nullptr);
    Gtk::Window& shown = downloads().progress_window();
    auto* newest = const_cast<DownloadRow*>(downloads().rows().back());
    Gtk::Widget* scroller = shown.get_child();
    double x = 0, top = 0, bottom = 0;
    const bool in_sight = spin_until([&] {
      return newest->get_height() > 0 && newest->translate_coordinates(*scroller, 0, 0, x, top) &&
             newest->translate_coordinates(*scroller, 0, newest->get_height(), x, bottom) &&
             // Within a few pixels: the row's bottom margin may stay below the edge.
             top >= -1 && bottom <= scroller->get_height() + 8;
    });
    EXPECT_TRUE(in_sight) << rows << " rows: the newest spans " << top << " to " << bottom << " in "
                          << scroller->get_height();
    heights.push_back(shown.get_height());
  }
  EXPECT_GT(heights[1], heights[0]);
  EXPECT_GT(heights[2], heights[1]);
  EXPECT_LE(heights.back(), 600);  // then it scrolls
}

}  // namespace
