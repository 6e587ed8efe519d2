// Downloads end to end: a resolve and a download click on the real window,
// the real WebKit view saving from a real server on 127.0.0.1, with the save
// dialog answered through the platform layer's seam.
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "commands/download.h"
#include "commands/resolve.h"
#include "commands/resolved_address.h"
#include "platform/http/http_fetch.h"
#include "platform/web/downloads.h"
#include "platform/web/failure_reasons.h"
#include "tests/support/file_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"
#include "tests/support/x11_input.h"
#include "tools/resolver/share_server.h"
#include "ui/main_window.h"

namespace {

using test_support::random_bytes;
using test_support::read_file;

namespace fs = std::filesystem;
using platform::DownloadRow;
using test_support::click;
using test_support::find_button;
using test_support::RawHttpServer;
using test_support::Reply;
using test_support::spin_until;

const int resolver_port = std::stoi(TEST_RESOLVER_PORT);
const std::string resolver = "http://127.0.0.1:" TEST_RESOLVER_PORT;

std::string sha256(const std::string& bytes) {
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string hex = digest;
  g_free(digest);
  return hex;
}

// A resolver whose file, 5 MiB long, sends its first 256 KiB and then
// nothing more, so that the download stays running.
Reply stalling_download(const std::string& request) {
  if (request.starts_with("GET /pan/ct.php"))
    return Reply{RawHttpServer::response(200, resolver + "/files/slow.bin")};
  return Reply{
      "HTTP/1.0 200 OK\r\nContent-Length: 5242880\r\n"
      "Content-Disposition: attachment; filename=\"slow.bin\"\r\n\r\n" +
          random_bytes(256 * 1024),
      true};
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolvedAddress.clear();
    folder = fs::temp_directory_path() / ("valdrune-downloads-" + std::to_string(getpid()));
    fs::create_directories(folder / "shared");
    fs::create_directories(folder / "saved");
    open_window();
  }
  // A window whose save dialog answers `destination` by itself.
  void open_window() {
    // Wired as the program wires it: a download whose link expires asks
    // the resolver again with the resolve's query.
    window = std::make_unique<ui::MainWindow>(
        &commands::onResolveClicked, &commands::onDownloadClicked, &commands::query_address);
    // A navigation's own row would come and go between the rows that these
    // tests count: it shows after an hour here.
    window->browser_view().set_navigation_timing({std::chrono::hours(1), std::chrono::hours(1)});
    window->browser_view().set_destination_asker(
        [this](Gtk::Window* parent, const std::string& name, platform::DestinationAnswer answer) {
          asked_parent = parent;
          asked_names.push_back(name);
          answer(destination);
        });
    ASSERT_TRUE(test_support::present_and_wait(*window));
  }
  void TearDown() override {
    window.reset();
    platform::end_http_session();
    fs::remove_all(folder);
  }

  // The view's downloads; its engine is loaded by the first download click.
  platform::Downloads& downloads() {
    platform::Downloads* downloads = window->browser_view().downloads();
    if (!downloads) throw std::logic_error("the web view has not navigated yet");
    return *downloads;
  }

  // Types the share page, clicks 解析, then 下载.
  void resolve_and_download(const std::string& page) {
    window->write_content(ui::EditBox::编辑框1, page);
    click(window->control(ui::Control::按钮1));
    click(window->control(ui::Control::按钮2));
  }

  bool row_ends_as(DownloadRow::State state) {
    return spin_until(
               [&] {
                 const auto rows = downloads().rows();
                 return rows.size() == 1 && rows[0]->state() != DownloadRow::State::running;
               },
               std::chrono::seconds(60)) &&
           downloads().rows()[0]->state() == state;
  }

  std::vector<fs::path> saved_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder / "saved"))
      files.push_back(entry.path());
    return files;
  }

  fs::path folder;
  std::optional<std::string> destination;
  std::vector<std::string> asked_names;
  Gtk::Window* asked_parent = nullptr;
  std::unique_ptr<ui::MainWindow> window;
};

// The local resolver on the tests' resolver port, serving `folder/shared`.
class ShareServerThread {
 public:
  explicit ShareServerThread(const fs::path& folder, resolver::ShareSettings settings = {})
      : m_server(folder, settings) {
    if (m_server.bind(resolver_port) != resolver_port) throw std::runtime_error("port in use");
    m_thread = std::thread([this] { m_server.run(); });
  }
  ~ShareServerThread() {
    m_server.stop();
    m_thread.join();
  }
  std::string share_page(const std::string& name) const { return m_server.share_page(name); }

 private:
  resolver::ShareServer m_server;
  std::thread m_thread;
};

TEST_F(DownloadsTest, SavesAnAttachmentByteForByteWhereTheUserChose) {
  const std::string contents = random_bytes(5 * 1024 * 1024);
  std::ofstream(folder / "shared" / "report.bin", std::ios::binary) << contents;
  ShareServerThread server(folder / "shared");
  destination = (folder / "saved" / "my report.bin").string();

  resolve_and_download(server.share_page("report.bin"));

  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved)) << downloads().rows()[0]->status_text();
  EXPECT_EQ(asked_names, std::vector<std::string>{"report.bin"});
  EXPECT_EQ(asked_parent, window.get());
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination});  // no ".part" left
  EXPECT_EQ(sha256(read_file(*destination)), sha256(contents));
  // The downloads window stands beside the main window, not over it, and
  // appearing took no focus from it.
  Gtk::Window& shown = downloads().progress_window();
  ASSERT_TRUE(spin_until([&] { return shown.get_mapped() && shown.get_width() > 0; }));
  EXPECT_EQ(shown.get_transient_for(), nullptr);
  const auto main_place = test_support::screen_place(*window);
  ASSERT_TRUE(spin_until([&] {
    return test_support::screen_place(shown).x >= main_place.x + window->get_width();
  })) << test_support::screen_place(shown).x
      << " against " << main_place.x << " + " << window->get_width();
  EXPECT_TRUE(window->is_active());
  EXPECT_FALSE(shown.is_active());
}

// 下载 pressed twice for one file, the proposed name accepted both times:
// the second download goes beside the first, never into its part, and
// every file left under a final name is the server's, byte for byte.
TEST_F(DownloadsTest, TheSameFileTwiceToOneNameGivesTwoWholeFiles) {
  const std::string contents = random_bytes(2 * 1024 * 1024);
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/files/twice.bin")};
        // Slow enough that the two downloads overlap.
        Reply reply{RawHttpServer::response(
            200, contents, "Content-Disposition: attachment; filename=\"twice.bin\"\r\n")};
        reply.trickle = std::chrono::milliseconds(10);
        reply.trickle_bytes = 32 * 1024;
        return reply;
      },
      resolver_port);
  destination = (folder / "saved" / "twice.bin").string();
  resolve_and_download("https://pan.example/s/twice");
  ASSERT_TRUE(spin_until([&] {
    const auto* downloads = window->browser_view().downloads();
    return downloads && downloads->rows().size() == 1;
  }));
  click(window->control(ui::Control::按钮2));

  ASSERT_TRUE(spin_until(
      [&] {
        const auto rows = downloads().rows();
        return rows.size() == 2 && rows[0]->state() != DownloadRow::State::running &&
               rows[1]->state() != DownloadRow::State::running;
      },
      std::chrono::seconds(60)));
  for (const DownloadRow* row : downloads().rows())
    EXPECT_EQ(row->state(), DownloadRow::State::saved) << row->status_text();
  const auto files = saved_files();
  EXPECT_EQ(files.size(), 2u);
  for (const fs::path& file : files) {
    EXPECT_NE(file.extension(), ".part") << file;
    EXPECT_EQ(sha256(read_file(file)), sha256(contents)) << file;
  }
  EXPECT_TRUE(fs::exists(folder / "saved" / "twice (1).bin"));
}

TEST_F(DownloadsTest, OffersAnAnswerItCannotShowEvenWithoutAttachment) {
  RawHttpServer server(
      [](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/files/tool.zip")};
        return Reply{
            RawHttpServer::response(200, "PK\x03\x04zipped", "Content-Type: application/zip\r\n")};
      },
      resolver_port);
  destination = (folder / "saved" / "tool.zip").string();
  resolve_and_download("https://pan.example/s/tool");
  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved));
  EXPECT_EQ(read_file(*destination), "PK\x03\x04zipped");
}

// A file server that breaks its first answer after `break_at` bytes, then
// answers ranges (or, when `ranges` is false, sends the whole file again).
struct BreakingFileServer {
  std::string contents;
  std::size_t break_at;
  bool ranges = true;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> broke{false};

  Reply operator()(const std::string& request) {
    if (request.starts_with("GET /pan/ct.php"))
      return Reply{RawHttpServer::response(200, resolver + "/files/big.bin")};
    const std::string head =
        "ETag: \"big-1\"\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n";
    if (ranges)
      if (auto ranged = RawHttpServer::range_response(contents, request, head)) {
        sent += ranged->body_size;
        return Reply{ranged->bytes};
      }
    const std::size_t length = broke.exchange(true) ? contents.size() : break_at;
    sent += length;
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contents.size()) + "\r\n" +
                 head + "\r\n" + contents.substr(0, length)};
  }
};

TEST_F(DownloadsTest, ABrokenDownloadIsResumedByItselfAndSavedWhole) {
  const std::size_t size = 64 * 1024 * 1024;
  const std::string contents = random_bytes(size);
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges honoured" : "ranges ignored");
    // WebKit's GET breaks at two fifths of the file.
    test_support::FileRules rules;
    rules.ranges = ranges;
    rules.cut_first_after = size * 2 / 5;
    test_support::FileServer file(contents, rules);
    RawHttpServer resolver_server(Reply{RawHttpServer::response(200, file.url("/big.bin"))},
                                  resolver_port);
    destination = (folder / "saved" / (ranges ? "resumed.bin" : "again.bin")).string();
    const std::size_t rows_before =
        window->browser_view().downloads() ? window->browser_view().downloads()->rows().size() : 0;
    resolve_and_download("https://pan.example/s/big");

    bool said_started_over = false;
    ASSERT_TRUE(spin_until(
        [&] {
          const auto rows = window->browser_view().downloads()
                                ? window->browser_view().downloads()->rows()
                                : std::vector<const DownloadRow*>{};
          if (rows.size() <= rows_before) return false;
          return rows.back()->state() != DownloadRow::State::running;
        },
        std::chrono::seconds(90)));
    const DownloadRow* row = downloads().rows().back();
    ASSERT_EQ(row->state(), DownloadRow::State::saved) << row->status_text();
    // The row's line said it while the download ran, and keeps the note.
    said_started_over = row->note().find("从头") != std::string::npos;
    EXPECT_TRUE(read_file(*destination) == contents);
    EXPECT_FALSE(fs::exists(*destination + ".part"));
    const auto requests = file.requests();
    ASSERT_GT(requests.size(), 1u);
    if (ranges) {
      // The server showed at once that it serves ranges: the rest came over
      // the program's own connections, each asking only for what was
      // missing, of the same version of the file.
      // What WebKit's GET had on its way when it was stopped is lost with
      // it.  A range split between two connections ends its request early,
      // and what the server had already sent past the split is lost too: on
      // loopback, whose buffers hold megabytes, that is at most half the
      // file again (on a throttled host it is a few kilobytes).
      EXPECT_FALSE(said_started_over);
      std::size_t in_ranges = 0;
      for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_FALSE(requests[i].range.empty()) << i;
        EXPECT_EQ(requests[i].if_range, file.etag()) << i;
        in_ranges += requests[i].body_sent;
      }
      EXPECT_LE(in_ranges, size * 3 / 2);
    } else {
      // The first transfer went on alone and broke; asked for the rest, the
      // server sent the whole file, which started the part over.  Under
      // load the rest was seen to come without a wait to try again first,
      // so the row's retrying state is not asked for.
      EXPECT_TRUE(said_started_over);
    }
    fs::remove(*destination);
  }
  EXPECT_EQ(saved_files(), std::vector<fs::path>{});  // WebKit's own files are gone too
}

TEST_F(DownloadsTest, AServerThatFallsSilentIsAskedForTheRest) {
  const std::size_t size = 2 * 1024 * 1024, first = 256 * 1024;
  const std::string contents = random_bytes(size);
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/files/quiet.bin")};
        const std::string head = "ETag: \"q\"\r\nContent-Disposition: attachment\r\n";
        if (auto ranged = RawHttpServer::range_response(contents, request, head))
          return Reply{ranged->bytes};
        // The first answer stops after 256 KiB and keeps the connection.
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" + head +
                         "\r\n" + contents.substr(0, first),
                     true};
      },
      resolver_port);
  destination = (folder / "saved" / "quiet.bin").string();
  window->browser_view().set_destination_asker(
      [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        downloads().list().set_stall_timeout(std::chrono::seconds(1));
        answer(destination);
      });
  resolve_and_download("https://pan.example/s/quiet");
  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved)) << downloads().rows()[0]->status_text();
  EXPECT_TRUE(read_file(*destination) == contents);
  EXPECT_NE(server.requests().back().find("\r\nRange: bytes=262144-"), std::string::npos);
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination});
}

TEST_F(DownloadsTest, TellsTheDesktopWhileItRunsAndWhenItEndsUnseen) {
  std::vector<std::pair<bool, std::string>> busy;
  std::vector<platform::DownloadNotice> notices;
  window->browser_view().set_download_desktop(
      {[&](bool running, const std::string& reason) { busy.emplace_back(running, reason); },
       [&](const platform::DownloadNotice& notice) { notices.push_back(notice); }});
  // Shorter than what is fetched over several connections: the first
  // transfer carries it alone until it breaks half-way.
  const std::size_t size = 3 * 1024 * 1024;
  BreakingFileServer file{random_bytes(size), size / 2};
  RawHttpServer server([&](const std::string& request) { return file(request); }, resolver_port);
  destination = (folder / "saved" / "unseen.bin").string();
  // The continuation needs no engine: it is let go while the download
  // waits to try again, and the desktop is still told.  The wait before
  // the next try is long enough for the engine to go first on a busy
  // machine (the default second was not, once under stress-ng).
  window->browser_view().set_engine_idle_time(std::chrono::milliseconds(100));
  window->browser_view().set_destination_asker(
      [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        downloads().list().set_retry_policy({5, std::chrono::seconds(10)});
        answer(destination);
      });
  resolve_and_download("https://pan.example/s/big");

  // While it waits to try again, another program's window takes the focus.
  ASSERT_TRUE(spin_until([&] {
    return window->browser_view().downloads() && !downloads().rows().empty() &&
           downloads().rows()[0]->retrying() && !window->browser_view().engine_loaded();
  }));
  EXPECT_EQ(busy, (std::vector<std::pair<bool, std::string>>{{true, "正在下载文件"}}));
  Gtk::Window other;
  Gtk::Label text("another program");
  other.set_child(text);
  ASSERT_TRUE(test_support::present_and_wait(other));
  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved)) << downloads().rows()[0]->status_text();

  EXPECT_EQ(busy.size(), 2u);
  EXPECT_FALSE(busy.back().first);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "下载完成");
  EXPECT_EQ(notices[0].body, "unseen.bin");
  EXPECT_EQ(notices[0].folder, (folder / "saved").string());
}

TEST_F(DownloadsTest, AConnectionClosedHalfWayKeepsWhatCameAndSaysWhyItStopped) {
  const std::string half = random_bytes(1024 * 1024);
  std::atomic<int> resolves{0};
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php")) {
          ++resolves;
          return Reply{RawHttpServer::response(200, resolver + "/files/big.bin")};
        }
        // The link worked once: asked again, the server says it is gone.
        if (request.find("\r\nRange:") != std::string::npos)
          return Reply{RawHttpServer::response(404, "gone")};
        return Reply{
            "HTTP/1.0 200 OK\r\nContent-Length: 5242880\r\n"
            "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n" +
            half};
      },
      resolver_port);
  destination = (folder / "saved" / "big.bin").string();
  window->browser_view().set_destination_asker(
      [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        downloads().list().set_retry_policy({2, std::chrono::milliseconds(10)});
        answer(destination);
      });
  resolve_and_download("https://pan.example/s/big");
  ASSERT_TRUE(row_ends_as(DownloadRow::State::failed)) << downloads().rows()[0]->status_text();
  auto* row = const_cast<DownloadRow*>(downloads().rows()[0]);
  // The same sentence as a navigation row's for the same status.  The
  // resolver was asked again for the share page, and its fresh link was
  // gone as well; 继续 asks it once more later.
  EXPECT_EQ(row->status_text(), "下载失败：" + platform::reason_for_http_status(404));
  EXPECT_GE(resolves.load(), 2);
  EXPECT_NE(find_button(*row, "继续"), nullptr);
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination + ".part"});
  // What came is kept at its place in the part (which has the whole
  // length reserved).
  EXPECT_TRUE(read_file(*destination + ".part").substr(0, half.size()) == half);
  // The row took more lines when it failed, and the window made room for
  // them: the whole row is in sight.
  Gtk::Window& shown = downloads().progress_window();
  ASSERT_TRUE(spin_until([&] {
    Gtk::Widget* scroller = shown.get_child();
    double x = 0, top = 0, bottom = 0;
    return row->translate_coordinates(*scroller, 0, 0, x, top) &&
           row->translate_coordinates(*scroller, 0, row->get_height(), x, bottom) && top >= -1 &&
           bottom <= scroller->get_height() + 8;
  })) << "the failed row does not fit the window";
}

TEST_F(DownloadsTest, CancellingTheDialogWritesNothing) {
  std::ofstream(folder / "shared" / "a.bin") << "data";
  ShareServerThread server(folder / "shared");
  destination.reset();  // the user presses Cancel
  resolve_and_download(server.share_page("a.bin"));
  ASSERT_TRUE(spin_until([&] { return !asked_names.empty(); }));
  test_support::spin_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(downloads().rows().empty());
  EXPECT_EQ(saved_files(), std::vector<fs::path>{});
}

TEST_F(DownloadsTest, APageIsShownAndNothingIsSaved) {
  bool page_served = false;
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/page.html")};
        page_served = true;
        return Reply{RawHttpServer::response(200, "<html><body>a page</body></html>",
                                             "Content-Type: text/html\r\n")};
      },
      resolver_port);
  destination = (folder / "saved" / "page.html").string();
  // A view that shows a page keeps its engine however long it is idle.
  window->browser_view().set_engine_idle_time(std::chrono::milliseconds(100));
  resolve_and_download("https://pan.example/s/page");
  ASSERT_TRUE(spin_until([&] { return page_served; }));
  test_support::spin_for(std::chrono::seconds(1));
  EXPECT_TRUE(asked_names.empty());
  // One row says that the address opened a page.
  ASSERT_EQ(downloads().rows().size(), 1u);
  EXPECT_EQ(downloads().rows()[0]->state(), DownloadRow::State::web_page);
  EXPECT_EQ(saved_files(), std::vector<fs::path>{});
  EXPECT_TRUE(window->browser_view().engine_loaded());
}

TEST_F(DownloadsTest, AViewThatGoesKeepsWhatARunningDownloadReceived) {
  RawHttpServer server(stalling_download, resolver_port);
  destination = (folder / "saved" / "slow.bin").string();
  resolve_and_download("https://pan.example/s/slow");
  ASSERT_TRUE(spin_until(
      [&] {
        std::error_code none;
        return fs::file_size(*destination + ".part", none) == 256 * 1024;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(downloads().rows()[0]->state(), DownloadRow::State::running);
  window.reset();
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination + ".part"});
}

TEST_F(DownloadsTest, ClosingAsksFirstAndANewRunContinuesFromThePart) {
  const std::size_t size = 5 * 1024 * 1024, first = 256 * 1024;
  const std::string contents = random_bytes(size);
  std::atomic<bool> second_run{false};
  std::atomic<std::size_t> sent_in_ranges{0};
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/files/slow.bin")};
        const std::string head =
            "ETag: \"slow-1\"\r\nContent-Disposition: attachment; filename=\"slow.bin\"\r\n";
        // In the first run the server answers nothing to a range, so the
        // download stays with its first transfer.
        if (request.find("\r\nRange: bytes=") != std::string::npos && !second_run)
          return Reply{"", true};
        if (auto ranged = RawHttpServer::range_response(contents, request, head)) {
          sent_in_ranges += ranged->body_size;
          return Reply{ranged->bytes};
        }
        // The first run's transfer stalls after 256 KiB; in the second run
        // WebKit's own GET gets enough to decide that it is a download.
        const std::size_t length = second_run ? 16 * 1024 : first;
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" + head +
                         "\r\n" + contents.substr(0, length),
                     true};
      },
      resolver_port);
  destination = (folder / "saved" / "slow.bin").string();
  resolve_and_download("https://pan.example/s/slow");
  ASSERT_TRUE(spin_until(
      [&] {
        std::error_code none;
        return fs::file_size(*destination + ".part", none) == first;
      },
      std::chrono::seconds(30)));

  // Closing asks; 继续下载 keeps the window and the download.
  window->close();
  Gtk::Window* question = nullptr;
  ASSERT_TRUE(spin_until([&] {
    question = downloads().closing_question();
    return question && question->get_visible();
  }));
  auto* message = dynamic_cast<Gtk::MessageDialog*>(question);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->property_text().get_value(), "有 1 个下载尚未完成");
  EXPECT_EQ(question->get_transient_for(), window.get());
  click(*message->get_widget_for_response(static_cast<int>(Gtk::ResponseType::CANCEL)));
  ASSERT_TRUE(spin_until([&] { return !question->get_visible(); }));
  EXPECT_TRUE(window->get_visible());
  EXPECT_EQ(downloads().rows()[0]->state(), DownloadRow::State::running);

  // 退出 closes it, and what was received stays.
  window->close();
  ASSERT_TRUE(spin_until([&] { return question->get_visible(); }));
  click(*message->get_widget_for_response(static_cast<int>(Gtk::ResponseType::ACCEPT)));
  // GTK destroys the window, as when the program ends.
  ASSERT_TRUE(spin_until([&] { return !window->gobj(); }));
  window.reset();
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination + ".part"});

  // The next run saves the same file to the same place: only the rest comes.
  second_run = true;
  open_window();
  resolve_and_download("https://pan.example/s/slow");
  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved)) << downloads().rows()[0]->status_text();
  EXPECT_TRUE(read_file(*destination) == contents);
  // Only the missing bytes were asked for: from where the part ended, and
  // never a range inside it.  (The rest may come over several connections,
  // one splitting another's range, so the ranges asked may overlap beyond
  // the part.)
  const auto requests = server.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& request) {
    return request.find("\r\nRange: bytes=262144-") != std::string::npos;
  }));
  for (const std::string& request : requests) {
    const std::string range = "\r\nRange: bytes=";
    const auto at = request.find(range);
    if (at != std::string::npos) {
      EXPECT_GE(std::stoull(request.substr(at + range.size())), first) << request;
    }
  }
  EXPECT_GE(sent_in_ranges, size - first);
  EXPECT_EQ(saved_files(), std::vector<fs::path>{*destination});
}

// The engine goes while the downloads window stays open: its rows stay and
// work without WebKit (继续 resumes through the continuation), and the next
// download loads a new engine that adds its row to the same window.
TEST_F(DownloadsTest, AnIdleEngineIsLetGoAndTheNextDownloadLoadsItAgain) {
  const std::size_t size = 64 * 1024, first = 16 * 1024;
  const std::string contents = random_bytes(size);
  // WebKit's GET of a.bin falls silent after 16 KiB and is stopped a second
  // later (by then WebKit has written its file, whose bytes the part keeps;
  // a transfer that breaks before its destination is set loses them with
  // WebKit's file).  Ranges are answered with 503 until the test allows
  // them, and the row fails after one attempt.
  std::atomic<bool> ranges_allowed{false};
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(
              200, resolver + (request.find("/s/b ") != std::string::npos ? "/files/b.bin"
                                                                          : "/files/a.bin"))};
        if (request.starts_with("GET /files/b.bin"))
          return Reply{RawHttpServer::response(
              200, "second", "Content-Disposition: attachment; filename=\"b.bin\"\r\n")};
        const std::string head =
            "ETag: \"a-1\"\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n";
        if (request.find("\r\nRange: bytes=") != std::string::npos && !ranges_allowed)
          return Reply{RawHttpServer::response(503, "busy")};
        if (auto ranged = RawHttpServer::range_response(contents, request, head))
          return Reply{ranged->bytes};
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" + head +
                         "\r\n" + contents.substr(0, first),
                     true};
      },
      resolver_port);
  platform::BrowserView& view = window->browser_view();
  view.set_engine_idle_time(std::chrono::milliseconds(300));
  destination = (folder / "saved" / "a.bin").string();
  view.set_destination_asker(
      [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        downloads().list().set_retry_policy({1, std::chrono::milliseconds(10)});
        downloads().list().set_stall_timeout(std::chrono::seconds(1));
        answer(destination);
      });
  resolve_and_download("https://pan.example/s/a");
  ASSERT_TRUE(spin_until([&] { return view.engine_loaded(); }));
  // WebKit's view, to see it go.
  gpointer webkit_view = gtk_widget_get_first_child(GTK_WIDGET(view.gobj()));
  ASSERT_NE(webkit_view, nullptr);
  g_object_add_weak_pointer(G_OBJECT(webkit_view), &webkit_view);
  ASSERT_TRUE(row_ends_as(DownloadRow::State::failed)) << downloads().rows()[0]->status_text();
  const int width = view.get_width(), height = view.get_height();
  view.grab_focus();

  // The window is left open; the engine goes all the same, and the view
  // takes the focus and keeps its place.
  Gtk::Window& shown = downloads().progress_window();
  const DownloadRow* row = downloads().rows()[0];
  const std::string failure = row->status_text();
  ASSERT_TRUE(spin_until([&] { return !view.engine_loaded() && !webkit_view; }));
  if (webkit_view) g_object_remove_weak_pointer(G_OBJECT(webkit_view), &webkit_view);
  test_support::spin_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(view.get_focusable());
  EXPECT_TRUE(view.has_focus());
  EXPECT_EQ(view.get_width(), width);
  EXPECT_EQ(view.get_height(), height);
  EXPECT_TRUE(shown.get_visible());
  ASSERT_EQ(downloads().rows(), std::vector<const DownloadRow*>{row});
  EXPECT_EQ(row->state(), DownloadRow::State::failed);
  EXPECT_EQ(row->status_text(), failure);

  // Its 继续 asks for the rest without WebKit, and the file is whole.
  ranges_allowed = true;
  Gtk::Button* resume = find_button(*const_cast<DownloadRow*>(row), "继续");
  ASSERT_NE(resume, nullptr);
  click(*resume);
  ASSERT_TRUE(row_ends_as(DownloadRow::State::saved)) << row->status_text();
  EXPECT_TRUE(read_file(*destination) == contents);
  EXPECT_NE(server.requests().back().find("\r\nRange: bytes=16384-"), std::string::npos)
      << server.requests().back();
  EXPECT_FALSE(view.engine_loaded());
  const std::string saved = row->status_text();

  // The next download loads an engine again and adds its row to the same
  // window, below the saved one, which stays as it was.
  destination = (folder / "saved" / "b.bin").string();
  resolve_and_download("https://pan.example/s/b");
  ASSERT_TRUE(spin_until(
      [&] {
        const auto rows = downloads().rows();
        return rows.size() == 2 && rows[1]->state() != DownloadRow::State::running;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(view.engine_loaded());
  EXPECT_EQ(&downloads().progress_window(), &shown);
  EXPECT_TRUE(shown.get_visible());
  EXPECT_EQ(downloads().rows()[0], row);
  EXPECT_EQ(row->state(), DownloadRow::State::saved);
  EXPECT_EQ(row->status_text(), saved);
  EXPECT_EQ(downloads().rows()[1]->state(), DownloadRow::State::saved)
      << downloads().rows()[1]->status_text();
  EXPECT_EQ(read_file(*destination), "second");
}

// Only WebKit's own part of a download keeps the engine: it goes while a
// continuation is still receiving, and the continuation carries on.
TEST_F(DownloadsTest, AnIdleEngineIsLetGoWhileAContinuationReceives) {
  const std::size_t size = 2 * 1024 * 1024, first = 64 * 1024;
  const std::string contents = random_bytes(size);
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php"))
          return Reply{RawHttpServer::response(200, resolver + "/files/slow.bin")};
        const std::string head =
            "ETag: \"s-1\"\r\nContent-Disposition: attachment; filename=\"slow.bin\"\r\n";
        // The rest comes slowly: 8 KiB every 20 ms, about five seconds.
        if (auto ranged = RawHttpServer::range_response(contents, request, head))
          return Reply{ranged->bytes, false, false, std::chrono::milliseconds(20), 8 * 1024};
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" + head +
                     "\r\n" + contents.substr(0, first)};
      },
      resolver_port);
  platform::BrowserView& view = window->browser_view();
  // Longer than the wait before the continuation, shorter than its transfer.
  view.set_engine_idle_time(std::chrono::seconds(2));
  destination = (folder / "saved" / "slow.bin").string();
  view.set_destination_asker(
      [this](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        downloads().list().set_retry_policy({5, std::chrono::milliseconds(10)});
        answer(destination);
      });
  resolve_and_download("https://pan.example/s/slow");

  bool released_while_receiving = false;
  ASSERT_TRUE(spin_until(
      [&] {
        if (!view.downloads() || downloads().rows().empty()) return false;
        const DownloadRow* row = downloads().rows()[0];
        if (!view.engine_loaded() && row->state() == DownloadRow::State::running &&
            !row->retrying() && server.requests().size() >= 3)
          released_while_receiving = true;
        return row->state() != DownloadRow::State::running;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(released_while_receiving);
  ASSERT_EQ(downloads().rows()[0]->state(), DownloadRow::State::saved)
      << downloads().rows()[0]->status_text();
  EXPECT_TRUE(read_file(*destination) == contents);
}

TEST_F(DownloadsTest, TheRowsCancelButtonStopsTheDownload) {
  RawHttpServer server(stalling_download, resolver_port);
  destination = (folder / "saved" / "slow.bin").string();
  resolve_and_download("https://pan.example/s/slow");
  ASSERT_TRUE(
      spin_until([&] { return fs::exists(*destination + ".part"); }, std::chrono::seconds(30)));
  auto* row = const_cast<DownloadRow*>(downloads().rows()[0]);
  Gtk::Button* cancel = find_button(*row, "取消");
  ASSERT_NE(cancel, nullptr);
  click(*cancel);
  ASSERT_TRUE(row_ends_as(DownloadRow::State::cancelled));
  EXPECT_EQ(row->status_text(), "已取消");
  EXPECT_EQ(saved_files(), std::vector<fs::path>{});
}

// The file keeps coming, 16 KiB every 50 ms; the resolver answers the first
// query at once and holds back the second, so that a resolve waits while the
// download runs.
TEST_F(DownloadsTest, ARunningDownloadKeepsProgressingWhileAResolveWaits) {
  std::atomic<int> queries{0};
  std::atomic<bool> release{false};
  const std::string first = resolver + "/files/flowing.bin";
  const std::string second = resolver + "/files/second.bin";
  RawHttpServer server(
      [&](const std::string& request) {
        if (request.starts_with("GET /pan/ct.php")) {
          if (++queries == 1) return Reply{RawHttpServer::response(200, first)};
          for (int i = 0; i < 1000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return Reply{RawHttpServer::response(200, second)};
        }
        return Reply{
            "HTTP/1.0 200 OK\r\nContent-Length: 104857600\r\n"
            "Content-Disposition: attachment; filename=\"flowing.bin\"\r\n\r\n",
            false, true, std::chrono::milliseconds(50), 16 * 1024};
      },
      resolver_port);
  destination = (folder / "saved" / "flowing.bin").string();
  resolve_and_download("https://pan.example/s/flowing");
  ASSERT_TRUE(spin_until([&] { return !downloads().rows().empty(); }, std::chrono::seconds(30)));
  const DownloadRow& row = *downloads().rows()[0];
  // What the row says it has received: the text before " / ".
  auto received = [&] { return row.status_text().substr(0, row.status_text().find(" / ")); };

  // Each sample: the row's received bytes and the kept address, which the
  // second resolve replaces only when its answer is in.  A sample is taken
  // whenever the row has shown more bytes than at the sample before.
  std::vector<std::pair<std::string, std::string>> samples;
  auto user = Glib::signal_timeout().connect(
      [&] {
        if (queries < 2) return true;  // not waiting yet
        for (int i = 0; i < 3; ++i) {
          samples.emplace_back(received(), resolvedAddress);
          if (!spin_until([&] { return received() != samples.back().first; })) break;
        }
        release = true;
        return false;
      },
      50);
  click(window->control(ui::Control::按钮1));
  ASSERT_TRUE(spin_until([&] { return resolvedAddress == second; }));
  user.disconnect();

  ASSERT_EQ(samples.size(), 3u);
  for (const auto& [bytes, kept] : samples) EXPECT_EQ(kept, first) << bytes;
  EXPECT_NE(samples[0].first, samples[1].first);
  EXPECT_NE(samples[1].first, samples[2].first);
  EXPECT_EQ(row.state(), DownloadRow::State::running);
}

// The direct address lives 5 s, and the file takes longer than that over
// eight connections of 1 MiB/s; after it has expired the host restarts
// (cutting the transfers under way and refusing every address it gave
// before).  The download asks the resolver for the share page that was in
// 编辑框1 at the resolve, goes on from the fresh address and saves the file
// whole, while the window's boxes and resolvedAddress stay as they were.
TEST_F(DownloadsTest, AnExpiredLinkIsRefreshedAndTheWindowIsLeftAlone) {
  const std::string contents = random_bytes(48 * 1024 * 1024);
  std::ofstream(folder / "shared" / "big.bin", std::ios::binary) << contents;
  const resolver::ShareSettings settings{std::chrono::seconds(5), 1024 * 1024, 0};
  auto host = std::make_unique<ShareServerThread>(folder / "shared", settings);
  destination = (folder / "saved" / "big.bin").string();
  const std::string page = host->share_page("big.bin");
  resolve_and_download(page);
  const std::string address = resolvedAddress;
  ASSERT_TRUE(address.starts_with(resolver + "/files/big.bin?")) << address;
  const std::string box2 = window->read_content(ui::EditBox::编辑框2);
  // The user goes on with another page meanwhile.
  window->write_content(ui::EditBox::编辑框1, "http://127.0.0.1/s/another");

  // Running, and the address has expired.
  ASSERT_TRUE(spin_until([&] {
    const auto rows =
        window->browser_view().downloads() ? downloads().rows() : std::vector<const DownloadRow*>();
    return rows.size() == 1 && rows[0]->status_text().find("个连接") != std::string::npos;
  })) << (window->browser_view().downloads() && !downloads().rows().empty()
              ? downloads().rows()[0]->status_text()
              : "no row");
  httplib::Client client("127.0.0.1", resolver_port);
  ASSERT_TRUE(spin_until([&] {
    const auto answer = client.Head(address.substr(resolver.size()));
    return answer && answer->status == 403;
  }));
  host.reset();
  host = std::make_unique<ShareServerThread>(folder / "shared", settings);

  bool said_refreshing = false;
  ASSERT_TRUE(spin_until(
      [&] {
        const DownloadRow& row = *downloads().rows()[0];
        if (row.status_text().find("链接已过期，已重新获取") != std::string::npos)
          said_refreshing = true;
        return row.state() != DownloadRow::State::running;
      },
      std::chrono::seconds(90)));
  ASSERT_EQ(downloads().rows()[0]->state(), DownloadRow::State::saved)
      << downloads().rows()[0]->status_text();
  EXPECT_TRUE(said_refreshing);
  EXPECT_TRUE(read_file(*destination) == contents);
  EXPECT_EQ(resolvedAddress, address);
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框2), box2);
  EXPECT_EQ(window->read_content(ui::EditBox::编辑框1), "http://127.0.0.1/s/another");
}

}  // namespace
