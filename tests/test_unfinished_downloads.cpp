// The downloads that an earlier run left unfinished, as the next start finds
// them in its state folder: continued in the real window under Xvfb from
// real parts, against a real file server on 127.0.0.1.  (A whole program
// killed half-way and started again is test_killed_download's.)
#include <gtest/gtest.h>
#include <gtkmm/messagedialog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/download/download_list.h"
#include "platform/download/part.h"
#include "platform/download/unfinished_list.h"
#include "platform/gtk/first_frame.h"
#include "platform/http/http_fetch.h"
#include "platform/web/downloads.h"
#include "tests/support/file_server.h"
#include "tests/support/left_part.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_files.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

namespace {

using test_support::read_file;

namespace fs = std::filesystem;
using platform::DownloadRow;
using test_support::spin_until;

class UnfinishedDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("valdrune-unfinished-" + std::to_string(getpid()));
    fs::create_directories(folder / "files");
    list_folder = (folder / "state" / "valdrune").string();
    list_file = fs::path(list_folder) / download::unfinished_file_name;
  }
  void TearDown() override {
    continuing.reset();
    window.reset();
    list.reset();
    platform::end_http_session();
    fs::remove_all(folder);
  }

  // What a run that ended early leaves: a part holding the first `held`
  // bytes of the server's file, with its source and map, as the model keeps
  // them.
  download::UnfinishedDownload leave_part(const std::string& name,
                                          const test_support::FileServer& server,
                                          std::size_t held) {
    return test_support::leave_part((folder / "files" / name).string(), server, held);
  }

  // Starts the program's window as the program does, with a list of the
  // run that keeps its record in `list_folder` and continues what an
  // earlier run left after the first frame, and waits until it has looked
  // at that.
  void start() {
    continuing.reset();
    window.reset();
    list = std::make_unique<download::DownloadList>(list_folder);
    // Nothing here clicks the buttons.
    const ui::MainWindow::Command none = [](ui::MainWindow&) {};
    window = std::make_unique<ui::MainWindow>(none, none, nullptr, list.get());
    continuing = std::make_unique<platform::AfterFirstFrame>(
        *window, [this] { list->continue_unfinished(); });
    ASSERT_TRUE(test_support::present_and_wait(*window));
    ASSERT_TRUE(spin_until([&] { return list->earlier_checked(); }));
  }

  platform::Downloads* downloads() { return window->browser_view().downloads(); }

  fs::path folder;
  std::string list_folder;
  fs::path list_file;
  // Declared in the order of the program's start: the list outlives the
  // window that shows it.
  std::unique_ptr<download::DownloadList> list;
  std::unique_ptr<ui::MainWindow> window;
  std::unique_ptr<platform::AfterFirstFrame> continuing;
};

// A listed download whose part the user deleted drops from the list
// without a word; the other continues by itself, without the engine, and
// what WebKit left beside its part goes.  The
// closing question then says that it will continue at the next start, and
// 取消 removes it from the list with its part.
TEST_F(UnfinishedDownloadsTest, CancelRemovesEntryAndPartAndAGonePartDropsSilently) {
  // Slow enough that the download is still running when it is cancelled.
  test_support::FileRules rules;
  rules.rate = 64 * 1024;
  test_support::FileServer server(std::string(8 * 1024 * 1024, 'v'), rules);
  const download::UnfinishedDownload kept = leave_part("kept.bin", server, 1024 * 1024);
  const download::UnfinishedDownload gone = leave_part("gone.bin", server, 1024 * 1024);
  ASSERT_TRUE(download::save_unfinished(list_folder, {kept, gone}));
  fs::remove(gone.part);
  // WebKit's transfer of the killed run left a second name for the part's
  // bytes, which would outlive the part.
  const fs::path incoming = folder / "files" / ".kept.bin.incoming";
  fs::create_hard_link(kept.part, incoming);

  start();
  ASSERT_NE(downloads(), nullptr);
  ASSERT_EQ(downloads()->rows().size(), 1u);
  const DownloadRow& row = *downloads()->rows().front();
  EXPECT_EQ(row.state(), DownloadRow::State::running) << row.status_text();
  ASSERT_TRUE(spin_until([&] { return server.body_bytes_sent() > 0; }));
  EXPECT_TRUE(server.requests().front().range.starts_with("bytes=1048576-"))
      << server.requests().front().range;
  EXPECT_FALSE(window->browser_view().engine_loaded());
  EXPECT_FALSE(fs::exists(incoming));
  // The list, as written again, names the one that goes on.
  EXPECT_EQ(read_file(list_file).find(gone.part), std::string::npos);
  EXPECT_EQ(download::load_unfinished(list_folder).downloads,
            std::vector<download::UnfinishedDownload>{kept});
  // Progress does not rewrite it: each write is a new file renamed over
  // the list.
  const auto written_as = [&] {
    struct stat status {};
    return stat(list_file.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  const auto list_inode = written_as();
  const std::size_t sent = server.body_bytes_sent();
  ASSERT_TRUE(spin_until([&] { return server.body_bytes_sent() >= sent + 256 * 1024; }));
  EXPECT_EQ(written_as(), list_inode);

  window->close();
  auto* question = dynamic_cast<Gtk::MessageDialog*>(downloads()->closing_question());
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(spin_until([&] { return question->get_mapped(); }));
  EXPECT_NE(
      question->property_secondary_text().get_value().find("未完成的下载将在下次启动时继续。"),
      std::string::npos);
  question->response(static_cast<int>(Gtk::ResponseType::CANCEL));
  EXPECT_TRUE(window->get_visible());

  Gtk::Button* cancel = test_support::find_button(const_cast<DownloadRow&>(row), "取消");
  ASSERT_NE(cancel, nullptr);
  test_support::click(*cancel);
  EXPECT_EQ(row.state(), DownloadRow::State::cancelled);
  EXPECT_FALSE(fs::exists(kept.part));
  ASSERT_TRUE(spin_until([&] { return !fs::exists(list_file); }));
  EXPECT_TRUE(download::load_unfinished(list_folder).downloads.empty());
}

// Two runs at once: the first continues what the list names and keeps the
// list; the second leaves both alone, so that no part has two writers.
TEST_F(UnfinishedDownloadsTest, ASecondRunLeavesTheListToTheFirst) {
  test_support::FileRules rules;
  rules.rate = 64 * 1024;
  test_support::FileServer server(std::string(2 * 1024 * 1024, 'w'), rules);
  const download::UnfinishedDownload kept = leave_part("kept.bin", server, 1024 * 1024);
  ASSERT_TRUE(download::save_unfinished(list_folder, {kept}));

  start();
  ASSERT_NE(downloads(), nullptr);
  ASSERT_EQ(downloads()->rows().size(), 1u);
  ASSERT_TRUE(spin_until([&] { return server.requests().size() == 1; }));

  download::DownloadList second_list(list_folder);
  const ui::MainWindow::Command none = [](ui::MainWindow&) {};
  ui::MainWindow second(none, none, nullptr, &second_list);
  platform::AfterFirstFrame second_continuing(second, [&] { second_list.continue_unfinished(); });
  ASSERT_TRUE(test_support::present_and_wait(second));
  ASSERT_TRUE(spin_until([&] { return second_list.earlier_checked(); }));
  const platform::Downloads* others = second.browser_view().downloads();
  EXPECT_TRUE(!others || others->rows().empty());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(download::load_unfinished(list_folder).downloads,
            std::vector<download::UnfinishedDownload>{kept});
}

// A list that cannot be read: the window comes up, one row says so, the
// list is set aside, and the next start says nothing.
TEST_F(UnfinishedDownloadsTest, AnUnreadableListIsSetAsideAndSaidOnce) {
  fs::create_directories(list_folder);
  std::ofstream(list_file) << "[download 1]\npart=/tmp/x.part\ndestination=";

  start();
  EXPECT_TRUE(window->get_mapped());
  ASSERT_NE(downloads(), nullptr);
  ASSERT_EQ(downloads()->rows().size(), 1u);
  const DownloadRow& note = *downloads()->rows().front();
  EXPECT_EQ(note.state(), DownloadRow::State::notice);
  EXPECT_NE(note.status_text().find("无法读取"), std::string::npos) << note.status_text();
  EXPECT_TRUE(downloads()->progress_window().get_visible());
  EXPECT_FALSE(fs::exists(list_file));
  int set_aside = 0;
  for (const auto& file : fs::directory_iterator(list_folder))
    if (file.path().filename().string().starts_with("unfinished-downloads.ini.broken-")) {
      ++set_aside;
      EXPECT_NE(note.status_text().find(file.path().string()), std::string::npos);
    }
  EXPECT_EQ(set_aside, 1);

  start();
  EXPECT_EQ(downloads(), nullptr);
  for (Gtk::Window* shown : Gtk::Window::list_toplevels())
    EXPECT_FALSE(shown->get_visible() && shown != window.get())
        << "a window titled " << shown->get_title() << " came up";
}

}  // namespace
