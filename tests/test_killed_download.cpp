// A download whose program is killed half-way with SIGKILL, so that nothing
// of it runs at the end: the next download of the same file to the same
// place asks only for the bytes that the part did not hold, and saves the
// file byte for byte; and the program's next start continues it by itself.
// The first run is a program of its own (download_until_killed), the second
// runs in this process's window, or is the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "commands/download.h"
#include "commands/resolve.h"
#include "commands/resolved_address.h"
#include "platform/download/byte_ranges.h"
#include "platform/download/part.h"
#include "platform/download/unfinished_list.h"
#include "platform/http/http_fetch.h"
#include "platform/web/downloads.h"
#include "tests/support/file_server.h"
#include "tests/support/main_loop.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"
#include "tests/support/web_engine_maps.h"
#include "tests/support/x11_input.h"
#include "ui/main_window.h"

extern char** environ;

namespace {

using test_support::random_bytes;
using test_support::read_file;

namespace fs = std::filesystem;
using download::ByteRange;
using download::ByteRanges;
using test_support::RawHttpServer;
using test_support::Reply;

const int resolver_port = std::stoi(TEST_RESOLVER_PORT);

// The map of the bytes a part holds, as kept with it for the next run.
std::optional<ByteRanges> kept_map(const std::string& part) {
  std::string value(64 * 1024, '\0');
  const ssize_t size = getxattr(part.c_str(), "user.valdrune.ranges", value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return ByteRanges::parse(value);
}

// The bytes a "bytes=FIRST-[LAST]" header asks for, in a file of `size`.
std::optional<ByteRange> asked_range(const std::string& header, std::uint64_t size) {
  std::smatch match;
  if (!std::regex_match(header, match, std::regex("bytes=([0-9]+)-([0-9]*)"))) return std::nullopt;
  const std::uint64_t last = match[2].length() ? std::stoull(match[2]) : size - 1;
  return ByteRange{std::stoull(match[1]), std::min(last, size - 1) + 1};
}

// A program started in a process group of its own, so that one SIGKILL
// ends it together with the processes it started (WebKit's), as when the
// machine kills the whole program.  Killed when it goes, if still there.
class ProgramRun {
 public:
  // `environment` holds NAME=VALUE settings that replace or add to this
  // process's own.
  explicit ProgramRun(std::vector<std::string> args, std::vector<std::string> environment = {})
      : m_args(std::move(args)), m_environment(std::move(environment)) {
    std::vector<char*> argv;
    for (std::string& arg : m_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& setting : m_environment) envp.push_back(setting.data());
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view name(*variable, std::strcspn(*variable, "="));
      if (std::none_of(m_environment.begin(), m_environment.end(), [&](const std::string& own) {
            return own.starts_with(name) && own.size() > name.size() && own[name.size()] == '=';
          }))
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&m_pid, argv[0], nullptr, &attributes, argv.data(), envp.data()) != 0)
      m_pid = -1;
    posix_spawnattr_destroy(&attributes);
    m_group = m_pid;
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (m_group > 0) kill();
  }

  bool started() const { return m_group > 0; }
  pid_t pid() const { return m_pid; }

  // The wait status once the program has ended by itself.
  std::optional<int> ended() {
    int status = 0;
    if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_status = status;
    }
    return m_status;
  }

  // SIGKILL to the program and its group, then reaps the program; returns
  // its wait status.
  int kill() {
    ::kill(-m_group, SIGKILL);
    m_group = -1;
    int status = 0;
    if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) m_status = status;
    m_pid = -1;
    return m_status.value_or(-1);
  }

 private:
  std::vector<std::string> m_args;
  std::vector<std::string> m_environment;
  pid_t m_pid = -1;
  pid_t m_group = -1;
  std::optional<int> m_status;
};

// Waits until the map kept with `part` holds half of `size` bytes and
// `also()` holds, while `run` still runs: the moment to kill it.
::testing::AssertionResult half_kept_while_running(
    ProgramRun& run, const std::string& part, std::size_t size,
    const std::function<bool()>& also = [] { return true; }) {
  std::optional<int> ended;
  const bool came = test_support::spin_until(
      [&] {
        if ((ended = run.ended())) return true;
        const auto map = kept_map(part);
        return map && map->bytes() >= size / 2 && also();
      },
      std::chrono::seconds(60));
  if (ended) return ::testing::AssertionFailure() << "the run ended by itself, status " << *ended;
  if (!came) return ::testing::AssertionFailure() << "half the file was never kept";
  return ::testing::AssertionSuccess();
}

// The resolver: answers every query with the address set last.
class Resolver {
 public:
  Resolver()
      : m_server(
            [this](const std::string&) {
              std::lock_guard lock(m_mutex);
              return Reply{RawHttpServer::response(200, m_address)};
            },
            resolver_port) {}
  void answer(const std::string& address) {
    std::lock_guard lock(m_mutex);
    m_address = address;
  }

 private:
  std::mutex m_mutex;
  std::string m_address;
  RawHttpServer m_server;
};

// What carries the file when the program is killed.
struct KillCase {
  const char* name;
  std::size_t size;
  std::size_t rate;  // of each answer, in bytes per second
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledDownloadTest : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    resolvedAddress.clear();
    folder = fs::temp_directory_path() / ("valdrune-killed-" + std::to_string(getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    window.reset();
    platform::end_http_session();
    fs::remove_all(folder);
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    return found;
  }

  fs::path folder;
  std::unique_ptr<ui::MainWindow> window;
};

TEST_P(KilledDownloadTest, TheNextDownloadAsksOnlyForTheMissingRangesAndEndsByteExact) {
  const std::size_t size = GetParam().size;
  const std::string contents = random_bytes(size);
  // Each answer comes slowly enough that the program is killed while it
  // writes.
  test_support::FileRules rules;
  rules.rate = GetParam().rate;
  auto first_server = std::make_unique<test_support::FileServer>(contents, rules);
  Resolver resolver;
  resolver.answer(first_server->url("/big.bin"));
  const std::string page = "https://pan.example/s/big";
  const std::string destination = (folder / "big.bin").string();
  const std::string part = destination + ".part";

  // The first run is killed once the map kept with the part holds half the
  // file.
  ProgramRun first_run({DOWNLOAD_UNTIL_KILLED, page, destination});
  ASSERT_TRUE(first_run.started());
  ASSERT_TRUE(half_kept_while_running(first_run, part, size))
      << "the server sent " << first_server->body_bytes_sent();
  const int status = first_run.kill();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // What the part holds for the next run: at least half the file and not
  // all of it, each byte of the map as the server sent it.
  const std::optional<ByteRanges> kept = kept_map(part);
  ASSERT_TRUE(kept);
  ASSERT_GE(kept->bytes(), size / 2);
  ASSERT_LT(kept->bytes(), size);
  const ByteRanges missing = kept->missing(size);
  {
    const std::string held = read_file(part);
    for (const ByteRange& range : kept->ranges()) {
      ASSERT_LE(range.end, held.size()) << kept->serialize();
      EXPECT_TRUE(held.compare(range.begin, range.size(), contents, range.begin, range.size()) == 0)
          << "the part does not hold the bytes its map names at " << range.begin << "-"
          << range.end;
    }
  }
  EXPECT_FALSE(fs::exists(destination));
  std::cout << "killed with " << kept->bytes() << " of " << size << " bytes kept in "
            << kept->ranges().size() << " ranges; the server had sent "
            << first_server->body_bytes_sent() << "\n";

  // The same file, the same version, from a server of its own, so that
  // what it records is the second run's alone; the resolver now gives its
  // address, as a resolve gives a fresh address each time.
  first_server.reset();
  test_support::FileServer server(contents, rules);
  resolver.answer(server.url("/big.bin"));
  window =
      std::make_unique<ui::MainWindow>(&commands::onResolveClicked, &commands::onDownloadClicked);
  window->browser_view().set_destination_asker(
      [&](Gtk::Window*, const std::string&, platform::DestinationAnswer answer) {
        answer(destination);
      });
  ASSERT_TRUE(test_support::present_and_wait(*window));
  window->write_content(ui::EditBox::编辑框1, page);
  test_support::click(window->control(ui::Control::按钮1));
  test_support::click(window->control(ui::Control::按钮2));
  const auto row = [&]() -> const platform::DownloadRow* {
    const platform::Downloads* downloads = window->browser_view().downloads();
    return downloads && !downloads->rows().empty() ? downloads->rows().front() : nullptr;
  };
  ASSERT_TRUE(test_support::spin_until(
      [&] { return row() && row()->state() != platform::DownloadRow::State::running; },
      std::chrono::seconds(90)));
  ASSERT_EQ(row()->state(), platform::DownloadRow::State::saved) << row()->status_text();
  EXPECT_TRUE(read_file(destination) == contents);
  // Neither the part nor WebKit's own files are left.
  EXPECT_EQ(files(), std::vector<fs::path>{destination});

  // Every answer has ended, and with it the server's record of what it
  // sent: WebKit's own GET too, which was stopped once the part was found.
  const auto recorded = [&] {
    std::size_t sum = 0;
    for (const test_support::SeenRequest& request : server.requests()) sum += request.body_sent;
    return sum;
  };
  ASSERT_TRUE(test_support::spin_until([&] { return recorded() == server.body_bytes_sent(); }))
      << "an answer is still under way: " << recorded() << " of " << server.body_bytes_sent()
      << " bytes recorded";

  // Each range asked for lies outside the kept map, in answer to the same
  // version.  WebKit's GET asks for no range and does not count.
  struct Answer {
    ByteRange asked;
    std::uint64_t sent = 0;
  };
  std::vector<Answer> answers;
  std::uint64_t first_get_bytes = 0;
  for (const test_support::SeenRequest& request : server.requests()) {
    if (request.range.empty()) {
      first_get_bytes += request.body_sent;
      continue;
    }
    const auto asked = asked_range(request.range, size);
    ASSERT_TRUE(asked) << request.range;
    ByteRanges held_again{*asked};
    held_again.remove(missing);
    EXPECT_TRUE(held_again.empty())
        << request.range << " asks for bytes the part held: " << held_again.serialize();
    EXPECT_EQ(request.status, 206) << request.range;
    EXPECT_EQ(request.if_range, server.etag()) << request.range;
    answers.push_back({*asked, request.body_sent});
  }
  ASSERT_FALSE(answers.empty());

  // The answers sent the missing bytes, each once, but for what a split
  // costs: a connection whose range is split gives the rest from the split
  // point to a new connection and stops there, and what its answer had
  // already sent beyond that point was on its way.  That is a little (the
  // server sends 16 KiB at a time, paced), less than half a second of its
  // rate, and never the range given away: the connection did not run on
  // to the end it had asked for.
  ByteRanges own;
  std::uint64_t own_bytes = 0, sent_bytes = 0;
  for (const Answer& answer : answers) {
    const std::uint64_t sent_end = answer.asked.begin + answer.sent;
    std::uint64_t end = sent_end;
    for (const Answer& other : answers)
      if (other.asked.begin > answer.asked.begin && other.asked.begin < end)
        end = other.asked.begin;
    own.add({answer.asked.begin, end});
    own_bytes += end - answer.asked.begin;
    sent_bytes += answer.sent;
    if (end == sent_end) continue;
    EXPECT_LT(answer.sent, answer.asked.size())
        << "bytes=" << answer.asked.begin << "-" << answer.asked.end - 1
        << " ran on to its end over a range split off at " << end;
    EXPECT_LE(sent_end - end, rules.rate / 2)
        << "bytes=" << answer.asked.begin << "-" << answer.asked.end - 1
        << " sent far past its split at " << end;
  }
  EXPECT_EQ(own.serialize(), missing.serialize());
  EXPECT_EQ(own_bytes, missing.bytes());
  std::cout << answers.size() << " ranged answers sent " << sent_bytes << " bytes for "
            << missing.bytes() << " missing (" << sent_bytes - own_bytes
            << " past split points); WebKit's GET sent " << first_get_bytes << "\n";
}

// OwnConnections: the server serves ranges of a long file, so WebKit's
// transfer is stopped early and eight connections of the program's own
// write the part, 1 MiB/s each.  WebKitsTransfer: a file too short for
// several connections, which WebKit's own transfer is still writing, at
// 256 KiB/s, when the program is killed; WebKit's files beside the part
// are left by the killed run too.
INSTANTIATE_TEST_SUITE_P(
    Carriers, KilledDownloadTest,
    ::testing::Values(KillCase{"OwnConnections", 64 * 1024 * 1024, 1024 * 1024},
                      KillCase{"WebKitsTransfer", 3 * 1024 * 1024, 256 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// The program is killed half-way through a download.  Its next start, with
// the same state folder and no click, continues the download it listed
// through its own connections, without loading the web engine, to the
// whole file; the list then names it no more.
TEST(KilledProgram, NextStartContinuesTheListedDownloadByItselfWithoutTheWebEngine) {
  resolvedAddress.clear();
  const fs::path folder =
      fs::temp_directory_path() / ("valdrune-restart-" + std::to_string(getpid()));
  const fs::path files = folder / "files";
  const std::string state = (folder / "state").string();
  const std::string list_folder = state + "/valdrune";
  fs::create_directories(files);
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() { fs::remove_all(path); }
  } remove_folder{folder};
  const std::vector<std::string> environment{"XDG_STATE_HOME=" + state};

  // Long enough for several connections, each paced, so that both runs
  // take a few seconds; one server for both runs, as a link that is still
  // valid at the next start.
  const std::size_t size = 16 * 1024 * 1024;
  const std::string contents = random_bytes(size);
  test_support::FileRules rules;
  rules.rate = 512 * 1024;
  test_support::FileServer server(contents, rules);
  Resolver resolver;
  resolver.answer(server.url("/big.bin"));
  const std::string page = "https://pan.example/s/restart";
  const std::string destination = (files / "big.bin").string();
  const std::string part = destination + ".part";
  const auto listed = [&]() -> std::optional<download::UnfinishedDownload> {
    for (const auto& d : download::load_unfinished(list_folder).downloads)
      if (d.destination == destination) return d;
    return std::nullopt;
  };

  ProgramRun first_run({DOWNLOAD_UNTIL_KILLED, page, destination}, environment);
  ASSERT_TRUE(first_run.started());
  ASSERT_TRUE(half_kept_while_running(first_run, part, size, [&] { return listed().has_value(); }))
      << "or it was never listed; the server sent " << server.body_bytes_sent();
  first_run.kill();
  const std::size_t requests_before = server.requests().size();

  // The list names the part, and the part keeps what a next start needs,
  // down to the share page that a fresh link would be asked for.
  const std::optional<download::UnfinishedDownload> entry = listed();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->part, part);
  const std::optional<download::KeptSource> source = download::load_source(part);
  const std::optional<download::Validator> validator = download::load_validator(part);
  ASSERT_TRUE(source && validator);
  EXPECT_EQ(source->share_page, page);
  EXPECT_EQ(source->url, server.url("/big.bin"));
  EXPECT_EQ(validator->etag, server.etag());
  EXPECT_EQ(validator->length, size);

  ProgramRun next_start({VALDRUNE_BINARY}, environment);
  ASSERT_TRUE(next_start.started());
  bool engine_seen = false;
  std::optional<int> ended;
  const bool saved = test_support::spin_until(
      [&] {
        if ((ended = next_start.ended())) return true;
        engine_seen =
            engine_seen || test_support::web_engine_loaded(std::to_string(next_start.pid()));
        return !fs::exists(part) && fs::exists(destination) && !listed();
      },
      std::chrono::seconds(90));
  ASSERT_FALSE(ended) << "the program ended by itself, status " << *ended;
  ASSERT_TRUE(saved) << "the download did not end and leave the list; the part holds "
                     << download::file_size(part).value_or(0) << " bytes";
  EXPECT_FALSE(engine_seen || test_support::web_engine_loaded(std::to_string(next_start.pid())));
  EXPECT_TRUE(read_file(destination) == contents);
  // Neither the part nor WebKit's files of the first run are left.
  std::vector<fs::path> left;
  for (const auto& file : fs::directory_iterator(files)) left.push_back(file.path());
  EXPECT_EQ(left, std::vector<fs::path>{destination});
  // Only the program's own connections asked: each for a range of the
  // version that the part holds.  WebKit's GET asks for no range.
  const std::vector<test_support::SeenRequest> requests = server.requests();
  ASSERT_GT(requests.size(), requests_before);
  for (std::size_t i = requests_before; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].range.empty()) << "request " << i << " asks for the whole file";
    EXPECT_EQ(requests[i].if_range, server.etag());
  }
  const download::UnfinishedList left_listed = download::load_unfinished(list_folder);
  EXPECT_TRUE(left_listed.downloads.empty());
  EXPECT_FALSE(left_listed.set_aside);
}

}  // namespace
