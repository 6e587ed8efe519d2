// The download model without a display: a stand-in for the web view's first
// transfer, real file servers on 127.0.0.1 that serve ranges, refuse them,
// limit or cut connections, or change the file, and the part file with its
// map on a real disk (a small or read-only one in a mount namespace of a
// child process), through a kill of the process that wrote it.
#include <brotli/encode.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string_view>

#include "platform/download/destinations.h"
#include "platform/download/download.h"
#include "platform/download/failure_reason.h"
#include "platform/download/host_budget.h"
#include "platform/download/part.h"
#include "platform/download/work_plan.h"
#include "tests/support/file_server.h"
#include "tests/support/first_transfer.h"
#include "tests/support/main_context.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"

namespace {

using test_support::random_bytes;
using test_support::read_file;

namespace fs = std::filesystem;
using download::ByteRange;
using download::ByteRanges;
using download::Download;
using download::DownloadSettings;
using State = download::Download::State;
using test_support::FileRules;
using test_support::FileServer;
using test_support::FirstTransfer;
using test_support::spin_until;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

bool over(const Download& d) {
  return d.state() == State::saved || d.state() == State::failed || d.state() == State::cancelled;
}

// The waits of the program, shortened; files from 1 MiB come over several
// connections, in pieces of 256 KiB at least.
DownloadSettings quick_settings() {
  DownloadSettings settings;
  settings.several_from = MiB;
  settings.smallest_piece = 256 * KiB;
  settings.silence = std::chrono::seconds(5);
  settings.progress_every = std::chrono::milliseconds(50);
  settings.save_every = std::chrono::milliseconds(100);
  settings.retry = {5, std::chrono::milliseconds(20)};
  return settings;
}

// The byte range a request asked for, [first, last + 1).
std::optional<ByteRange> asked_range(const std::string& range) {
  std::smatch match;
  if (!std::regex_match(range, match, std::regex("bytes=([0-9]+)-([0-9]*)"))) return std::nullopt;
  const std::uint64_t first = std::stoull(match[1]);
  const std::uint64_t end = match[2].length() ? std::stoull(match[2]) + 1 : download::open_end;
  return ByteRange{first, end};
}

std::string header_of(const std::string& request, const std::string& name) {
  std::smatch match;
  if (std::regex_search(request, match,
                        std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return match[1];
  return {};
}

class DownloadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("valdrune-model-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    destination = (folder / "file.bin").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // A download driven by a first transfer of `url`, as the web view does.
  struct Run {
    std::unique_ptr<Download> model;
    std::unique_ptr<FirstTransfer> first;
  };
  Run start(const std::string& url, const std::string& to,
            DownloadSettings settings = quick_settings()) {
    Run run;
    run.model = std::make_unique<Download>(settings);
    run.first = std::make_unique<FirstTransfer>(*run.model, url, to, FirstTransfer::Options{});
    return run;
  }

  fs::path folder;
  std::string destination;
};

// A first transfer that broke after `have` bytes of `contents`, as the
// adapter tells it: the answer, the destination, the bytes, the end.
void first_transfer_broke(Download& model, const std::string& url, const std::string& contents,
                          std::size_t have, const std::string& destination) {
  download::Source source{url, {"\"v1\"", "", contents.size()}, "session=abc", "ValdruneTest/1"};
  source.referrer = "http://pages.example/share";
  auto* first = test_support::PlayedFirstTransfer::hand_to(model, source, destination);
  ASSERT_TRUE(first);
  std::ofstream(model.part(), std::ios::binary) << contents.substr(0, have);
  first->progress(have);
  first->end(download::FirstTransfer::Ending::broken, "连接中断");
}

struct ServerCase {
  const char* name;
  FileRules rules;
  bool several;       // more than two connections at once
  bool started_over;  // the part started again from zero
  int limit;          // the count remembered for the host afterwards (0: not looked at)
  double most_sent;   // the server's body bytes, at most, as a multiple of the file's size
  std::uint64_t several_from = MiB;
};

// Whatever the server does, the file ends up whole and byte for byte the
// server's, under its name and without a part; the server sends each byte
// about once; and connections are added only where ranges work.
TEST_F(DownloadModel, EndsWithTheServersFileWhateverTheServerDoes) {
  const std::size_t size = 4 * MiB;
  const std::size_t rate = 4 * MiB;  // per connection: alone, a second for the file
  const ServerCase cases[] = {
      {"ranges honoured", {.rate = rate}, true, false, 8, 1.5},
      {"ranges refused", {.ranges = false, .rate = rate}, false, false, 0, 1.2},
      {"two connections at most, 503 beyond",
       {.rate = rate, .max_active = 2},
       false,
       false,
       2,
       1.5},
      {"a reset in the middle of a range",
       {.rate = rate, .reset_range_after = 300 * KiB},
       true,
       false,
       0,
       1.5},
      {"the file changes after the probe",
       {.rate = rate, .change_at_request = 3},
       true,
       true,
       0,
       2.5},
      {"ranged answers state another length",
       {.rate = rate, .range_total_extra = 1},
       false,
       false,
       0,
       1.2},
      {"extra connections cut after a tenth", {.rate = rate, .cut_beyond = 2}, true, false, 2, 1.5},
      {"the probe is never answered",
       {.rate = rate, .mute_ranged_request = 1},
       false,
       false,
       0,
       1.2},
      {"a range that falls silent", {.rate = rate, .hang_ranged_request = 3}, true, false, 0, 1.5},
      {"the first transfer breaks at a quarter, nothing to probe",
       {.rate = rate, .cut_first_after = MiB},
       false,
       false,
       0,
       1.2,
       64 * MiB},
      {"no ranges, and the first transfer breaks",
       {.ranges = false, .rate = 8 * MiB, .cut_first_after = MiB},
       false,
       true,
       0,
       1.3},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer server(random_bytes(size), c.rules);
    DownloadSettings settings = quick_settings();
    settings.silence = std::chrono::milliseconds(800);
    settings.several_from = c.several_from;
    Run run = start(server.url(), destination, settings);
    // Whenever the row would be drawn, its three kinds of ranges share the
    // file out between them.
    bool ranges_add_up = true;
    run.model->set_on_change([&] {
      const Download& d = *run.model;
      if (d.total() == 0 || d.state() == State::saved) return;
      const Download::Ranges r = d.ranges();
      ByteRanges all = r.received;
      all.add(r.in_flight);
      all.add(r.missing);
      if (r.received.bytes() + r.in_flight.bytes() + r.missing.bytes() != d.total() ||
          !all.contains({0, d.total()}))
        ranges_add_up = false;
    });
    ASSERT_TRUE(spin_until([&] { return over(*run.model); }));
    EXPECT_TRUE(ranges_add_up);
    ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
    EXPECT_TRUE(read_file(destination) == server.contents());
    EXPECT_FALSE(fs::exists(run.model->part()));
    EXPECT_EQ(run.model->started_over(), c.started_over);
    EXPECT_EQ(server.most_active() > 2, c.several) << server.most_active();
    EXPECT_LE(server.body_bytes_sent(), c.most_sent * size);
    if (c.limit) {
      EXPECT_EQ(download::connection_limit(server.url(), 8), c.limit);
    }
    fs::remove(destination);
  }
}

// `plain` under the HTTP content coding `coding`: gzip, deflate (zlib's
// format) or br.
std::string coded(const std::string& plain, std::string_view coding) {
  if (coding == "br") {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                      BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
  }
  z_stream stream{};
  // 15 bits of window; 16 more ask for gzip's wrapper instead of zlib's.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 31 : 15, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Text that compresses to about a third, with no stretch like another.
std::string compressible_text(std::size_t size) {
  std::mt19937 generator(11);
  std::string text;
  while (text.size() < size)
    text += "line " + std::to_string(text.size()) + ": " + std::to_string(generator() % 1000) +
            " the quick brown fox\n";
  text.resize(size);
  return text;
}

// A host that sends the file coded (gzip, deflate or br) and breaks the
// first answer at half-way.  The decoded head that the first transfer
// wrote has no offsets in the server's ranges, whatever they count: the
// file is fetched again uncoded, and the row says so, or the download
// fails saying why.  Never a file of two representations.
TEST_F(DownloadModel, ACodedTransferIsNeverContinuedFromItsDecodedBytes) {
  const std::string plain = compressible_text(MiB + 12345);
  struct Case {
    const char* coding;
    bool always_coded;  // the host codes even what asks for identity
    bool broken;
  };
  const Case cases[] = {
      {"gzip", false, true},  {"deflate", false, true}, {"br", false, true},
      {"gzip", true, true},   {"deflate", true, true},  {"br", true, true},
      {"gzip", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + (c.always_coded ? ", always coded" : "") +
                 (c.broken ? ", broken" : ", unbroken"));
    const std::string body = coded(plain, c.coding);
    ASSERT_LT(body.size(), plain.size() / 2);
    FileServer server(plain, {.rate = 2 * MiB,
                              .cut_first_after = c.broken ? body.size() / 2 : 0,
                              .coding = c.coding,
                              .coded = body,
                              .coding_always = c.always_coded});
    Run run = start(server.url(), destination);
    ASSERT_TRUE(spin_until([&] { return over(*run.model) && !run.first->running(); }));
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].content_encoding, c.coding);
    // Every request of the model's own asks for the file's own bytes.
    for (std::size_t i = 1; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].accept_encoding, "identity") << i;
    if (c.broken && c.always_coded) {
      EXPECT_EQ(run.model->state(), State::failed);
      EXPECT_EQ(run.model->reason(),
                download::answer_failure(download::AnswerFailure::coded_only).reason);
      EXPECT_FALSE(fs::exists(destination));
      // Nothing coded went into the part.
      EXPECT_EQ(run.model->received(), 0u);
    } else {
      ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
      EXPECT_TRUE(read_file(destination) == plain);
      EXPECT_EQ(run.model->total(), plain.size());
      EXPECT_EQ(run.model->started_over(), c.broken);
      EXPECT_EQ(
          run.model->note(),
          c.broken ? download::download_note(download::DownloadNote::coded_fetched_again) : "");
    }
    std::error_code ignored;
    fs::remove(destination, ignored);
    fs::remove(download::part_path(destination), ignored);
  }
}

// A part of decoded bytes left by a run that ended is not continued by the
// next one either: it is fetched again uncoded.
TEST_F(DownloadModel, AKeptPartOfDecodedBytesIsFetchedAgain) {
  const std::string plain = compressible_text(MiB);
  FileServer server(plain, {.rate = 8 * MiB});
  const std::string part = download::part_path(destination);
  std::ofstream(part, std::ios::binary) << plain.substr(0, plain.size() / 2);
  ASSERT_TRUE(download::store_validator(part, {"\"v1\"", "", 0}));
  ASSERT_TRUE(
      download::store_source(part, {server.url(), "", "", "ValdruneTest/1", false, "gzip"}));
  ASSERT_TRUE(download::store_ranges(part, {{0, plain.size() / 2}}));
  auto model = Download::from_part(destination, quick_settings());
  ASSERT_TRUE(model);
  model->resume();
  ASSERT_TRUE(spin_until([&] { return over(*model); }));
  ASSERT_EQ(model->state(), State::saved) << model->reason();
  EXPECT_TRUE(read_file(destination) == plain);
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].range, "bytes=0-");
}

// A host that answers a range from 1 MiB before the byte asked, and says so
// in its Content-Range: its bytes go where it says, the part keeps what it
// holds, and the download ends whole, telling the row what the host did.
TEST_F(DownloadModel, ARangeAnsweredFromAnotherOffsetIsWrittenWhereItBelongs) {
  const std::string contents = random_bytes(8 * MiB);
  struct Case {
    const char* name;
    std::uint64_t several_from;
  };
  for (const Case& c : {Case{"one connection", 64 * MiB}, Case{"several connections", MiB}}) {
    SCOPED_TRACE(c.name);
    FileServer server(contents, {.rate = 8 * MiB, .cut_first_after = 4 * MiB, .shift_ranges = MiB});
    DownloadSettings settings = quick_settings();
    settings.several_from = c.several_from;
    Run run = start(server.url(), destination, settings);
    ASSERT_TRUE(spin_until([&] { return over(*run.model) && !run.first->running(); }));
    ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
    EXPECT_TRUE(read_file(destination) == contents);
    EXPECT_FALSE(run.model->started_over());
    EXPECT_EQ(run.model->note(), download::download_note(download::DownloadNote::range_elsewhere));
    // What the first transfer brought was kept: the file was not asked
    // for from its start again.
    std::size_t ranged = 0;
    for (const auto& seen : server.requests()) {
      if (!seen.range.empty()) {
        ++ranged;
        EXPECT_GT(asked_range(seen.range)->begin, 0u) << seen.range;
      }
    }
    // Each byte about once, besides the MiB before the byte asked that
    // each ranged answer brings, and what a connection cut at the end of
    // its range left in flight.
    EXPECT_LE(server.body_bytes_sent(), contents.size() + (ranged + 2) * MiB);
    fs::remove(destination);
  }
}

// The 503s that the requests for `path` drew.
int refusals_for(const FileServer& server, const std::string& path) {
  int count = 0;
  for (const auto& seen : server.requests())
    if (seen.path == path && seen.status == 503) ++count;
  return count;
}

// Downloads from one host share what it allows: once it has refused one
// request, the run never holds more connections to it at once than it
// served, and each download waits for a place to free up.
TEST_F(DownloadModel, DownloadsFromOneHostShareWhatItAllows) {
  const std::string contents = random_bytes(4 * MiB);
  FileServer server(contents, {.rate = 4 * MiB, .max_active = 2});
  std::vector<std::unique_ptr<Download>> downloads;
  for (int i = 0; i < 3; ++i) {
    downloads.push_back(std::make_unique<Download>(quick_settings()));
    first_transfer_broke(*downloads.back(), server.url("/file-" + std::to_string(i)), contents, 0,
                         (folder / ("file-" + std::to_string(i))).string());
  }
  // Looked at after every event of the loop, from the moment the run
  // knows the host's limit and the requests sent before its refusal came
  // back have ended.
  bool settled = false;
  int most_after_refusal = 0;
  ASSERT_TRUE(spin_until([&] {
    const int open = download::open_connections(server.url());
    settled = settled || (download::connection_limit(server.url(), 8) < 8 && open <= 2);
    if (settled) most_after_refusal = std::max(most_after_refusal, open);
    return std::all_of(downloads.begin(), downloads.end(), [](const auto& d) { return over(*d); });
  }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Download& d = *downloads[i];
    ASSERT_EQ(d.state(), State::saved) << d.reason();
    EXPECT_TRUE(read_file(d.destination()) == contents);
    EXPECT_LE(refusals_for(server, "/file-" + std::to_string(i)), 2);
  }
  EXPECT_EQ(download::connection_limit(server.url(), 8), 2);
  EXPECT_GT(most_after_refusal, 0);
  EXPECT_LE(most_after_refusal, 2);
  // The host served two at once, with all three downloads under way.
  EXPECT_EQ(server.most_active(), 2);
  EXPECT_EQ(download::open_connections(server.url()), 0);
}

// Twelve downloads one after another from a host that serves four
// connections to a client and answers 503 beyond: each ends whole, with
// its first request the web view's, and draws two refusals at most.
TEST_F(DownloadModel, DownloadsInARowFromABusyHostDrawFewRefusals) {
  const std::string contents = random_bytes(4 * MiB);
  FileServer server(contents, {.rate = 4 * MiB, .max_active = 4});
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/file-" + std::to_string(i);
    Run run = start(server.url(path), (folder / ("file-" + std::to_string(i))).string());
    ASSERT_TRUE(spin_until([&] { return over(*run.model) && !run.first->running(); }));
    ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
    EXPECT_TRUE(read_file(run.model->destination()) == contents);
    EXPECT_LE(refusals_for(server, path), 2);
  }
  // The run remembers what the host refused.  (A refusal at four, while
  // the host still counts a connection just closed, may lower it further.)
  EXPECT_LE(download::connection_limit(server.url(), 8), 4);
}

// A host's limit that lifts during a download is found again: one more
// connection after a quiet spell, then one more a step after each is
// answered, back to eight, and the file ends whole.
TEST_F(DownloadModel, ALimitThatLiftsIsFoundAgain) {
  download::set_limit_recovery({.quiet = std::chrono::milliseconds(300),
                                .step = std::chrono::milliseconds(100),
                                .ceiling = 8,
                                .now = {}});
  const std::string contents = random_bytes(24 * MiB);
  FileServer server(contents, {.rate = MiB, .max_active = 2});
  Download model(quick_settings());
  first_transfer_broke(model, server.url(), contents, 0, destination);
  // The host lifts its limit once the run has learnt it.
  bool lifted = false;
  ASSERT_TRUE(spin_until([&] {
    if (!lifted && download::connection_limit(server.url(), 8) == 2) {
      server.set_rules({.rate = MiB});
      lifted = true;
    }
    return over(model);
  }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_TRUE(lifted);
  EXPECT_EQ(server.most_active(), 8);
  EXPECT_LE(refusals_for(server, "/file.bin"), 2);
  // Answered at eight, the host is as one that never refused.
  EXPECT_EQ(download::connection_limit(server.url(), 16), 16);
}

// A host that keeps its limit is tried with one more connection once a
// quiet spell at most: its refusals come in bursts (a try, and a retry of a
// count it may still have been counting down) at least a spell apart.
TEST_F(DownloadModel, AHostThatKeepsItsLimitIsTriedOnceASpellAtMost) {
  const auto spell = std::chrono::milliseconds(1000);
  download::set_limit_recovery(
      {.quiet = spell, .step = std::chrono::milliseconds(50), .ceiling = 8, .now = {}});
  const std::string contents = random_bytes(6 * MiB);
  FileServer server(contents, {.rate = 512 * KiB, .max_active = 2});
  const auto started = std::chrono::steady_clock::now();
  Download model(quick_settings());
  first_transfer_broke(model, server.url(), contents, 0, destination);
  ASSERT_TRUE(spin_until([&] { return over(model); }));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_EQ(server.most_active(), 2);
  // Refusals less than a quarter of a spell apart are one burst: a try,
  // and at most one retry of a count the host may still have been
  // counting down.
  int refusals = 0;
  int bursts = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  for (const auto& seen : server.requests()) {
    if (seen.status != 503) continue;
    ++refusals;
    if (!last || seen.at - *last > spell / 4) ++bursts;
    last = seen.at;
  }
  const auto spells = took / spell;
  SCOPED_TRACE(testing::Message() << refusals << " refusals in " << bursts << " bursts in "
                                  << took / std::chrono::milliseconds(1) << " ms");
  // The first refusal, then at least one try: the download took several
  // spells, as the server sends no faster.
  EXPECT_GE(bursts, 2);
  EXPECT_LE(bursts, 2 + spells);
  EXPECT_LE(refusals, 2 * (2 + spells));
}

// A host that refuses with Retry-After is left alone for as long as it
// asks, though the download's own waits are shorter.
TEST_F(DownloadModel, ARefusalsRetryAfterIsWaitedFor) {
  const std::string contents = random_bytes(MiB);
  std::vector<gint64> asked_us;
  std::mutex mutex;
  test_support::RawHttpServer server([&](const std::string& request) {
    std::lock_guard lock(mutex);
    asked_us.push_back(g_get_monotonic_time());
    if (asked_us.size() == 1)
      return test_support::Reply{
          test_support::RawHttpServer::response(503, "busy", "Retry-After: 2\r\n")};
    const std::size_t from = asked_range(header_of(request, "Range"))->begin;
    return test_support::Reply{
        test_support::RawHttpServer::partial_response(contents, from, "ETag: \"v1\"\r\n")};
  });
  Download model(quick_settings());
  first_transfer_broke(model, server.url("/file.bin"), contents, 1000, destination);
  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  std::lock_guard lock(mutex);
  ASSERT_GE(asked_us.size(), 2u);
  EXPECT_GE(asked_us[1] - asked_us[0], 2 * G_USEC_PER_SEC);
}

TEST_F(DownloadModel, TwoDownloadsToOneDestinationGetTwoNames) {
  const std::string first_file = random_bytes(2 * MiB, 1);
  const std::string second_file = random_bytes(2 * MiB, 2);
  FileServer first_server(first_file, {.rate = 4 * MiB});
  FileServer second_server(second_file, {.rate = 4 * MiB});
  Download one(quick_settings());
  Download two(quick_settings());
  // Both are placed while neither has saved anything.
  first_transfer_broke(one, first_server.url(), first_file, 0, destination);
  first_transfer_broke(two, second_server.url(), second_file, 0, destination);
  EXPECT_EQ(one.destination(), destination);
  EXPECT_EQ(two.destination(), (folder / "file (1).bin").string());
  EXPECT_NE(one.part(), two.part());
  ASSERT_TRUE(spin_until([&] { return over(one) && over(two); }));
  ASSERT_EQ(one.state(), State::saved) << one.reason();
  ASSERT_EQ(two.state(), State::saved) << two.reason();
  EXPECT_TRUE(read_file(one.destination()) == first_file);
  EXPECT_TRUE(read_file(two.destination()) == second_file);
  EXPECT_FALSE(fs::exists(one.part()));
  EXPECT_FALSE(fs::exists(two.part()));
  // Saved, they let go of their names: the next download takes the first.
  EXPECT_FALSE(download::destination_claimed(destination));
}

TEST_F(DownloadModel, FreeNamesAreNumberedAsBrowsersDo) {
  auto at = [&](const char* name) { return (folder / name).string(); };
  std::ofstream(at("data.bin")) << "x";
  std::ofstream(at("archive.tar.gz")) << "x";
  std::ofstream(at("README")) << "x";
  std::ofstream(at(".profile")) << "x";
  std::ofstream(at("photo.jpg.part")) << "x";  // an unfinished download's part
  std::ofstream(at("two (1).txt")) << "x";
  std::ofstream(at("two.txt")) << "x";
  auto claim = download::DestinationClaim::take(at("claimed.iso"));
  ASSERT_TRUE(claim);
  EXPECT_FALSE(download::DestinationClaim::take((folder / "." / "claimed.iso").string()));
  const std::pair<const char*, const char*> names[] = {
      {"new.bin", "new.bin"},
      {"data.bin", "data (1).bin"},
      {"archive.tar.gz", "archive (1).tar.gz"},
      {"README", "README (1)"},
      {".profile", ".profile (1)"},
      {"photo.jpg", "photo (1).jpg"},
      {"two.txt", "two (2).txt"},
      {"claimed.iso", "claimed (1).iso"},
  };
  for (const auto& [wanted, free] : names) EXPECT_EQ(download::free_name(at(wanted)), at(free));
}

TEST_F(DownloadModel, AFailureThatWaitingCannotMendIsShownAtOnceTheRestAfterTheAttempts) {
  struct Failure {
    int status;
    std::size_t requests;
    bool resumable;
  };
  const std::string contents = random_bytes(MiB);
  // Retried by itself exactly where the table of reasons says that waiting
  // may help; 继续 wherever the user or the same address may.
  for (const Failure f : {Failure{400, 1, false}, Failure{404, 1, false}, Failure{410, 1, false},
                          Failure{407, 1, true}, Failure{501, 1, false}, Failure{408, 5, true},
                          Failure{503, 5, true}, Failure{429, 5, true}}) {
    SCOPED_TRACE(f.status);
    int status = f.status;
    test_support::RawHttpServer server([&](const std::string& request) {
      if (status) return test_support::Reply{test_support::RawHttpServer::response(status, "no")};
      const std::size_t from = asked_range(header_of(request, "Range"))->begin;
      return test_support::Reply{
          test_support::RawHttpServer::partial_response(contents, from, "ETag: \"v1\"\r\n")};
    });
    Download model(quick_settings());
    struct Wait {
      int attempt;
      gint64 since_us;
      std::string reason;
    };
    std::vector<Wait> waits;
    model.set_on_change([&] {
      if (model.state() == State::retrying &&
          (waits.empty() || waits.back().attempt != model.attempt()))
        waits.push_back({model.attempt(), g_get_monotonic_time(), model.reason()});
    });
    first_transfer_broke(model, server.url("/file.bin"), contents, 1000, destination);
    ASSERT_TRUE(spin_until([&] { return over(model); }));
    EXPECT_EQ(model.state(), State::failed);
    EXPECT_EQ(model.reason(), download::http_status_failure(f.status).reason);
    EXPECT_EQ(model.resumable(), f.resumable);
    EXPECT_EQ(server.requests().size(), f.requests);
    // One wait before each attempt, 1 to 5 (the first after the break),
    // each twice as long as the one before, and the row says why: the
    // break, then the server's answer.
    std::vector<int> attempts;
    for (const Wait& wait : waits) attempts.push_back(wait.attempt);
    const std::vector<int> expected_attempts =
        f.resumable && f.requests > 1 ? std::vector<int>{1, 2, 3, 4, 5} : std::vector<int>{1};
    EXPECT_EQ(attempts, expected_attempts);
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
      const auto waited = std::chrono::microseconds(waits[i + 1].since_us - waits[i].since_us);
      EXPECT_GE(waited, model.retry_policy().delay(waits[i].attempt)) << "attempt " << i + 1;
      EXPECT_EQ(waits[i + 1].reason, download::http_status_failure(f.status).reason);
    }
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits[0].reason, "连接中断");
    // Nothing received is lost: the part holds it, and its map says so.
    EXPECT_TRUE(read_file(model.part()).substr(0, 1000) == contents.substr(0, 1000));
    EXPECT_EQ(model.ranges().received, (ByteRanges{{0, 1000}}));
    EXPECT_EQ(download::load_ranges(model.part()), (ByteRanges{{0, 1000}}));

    // 继续 tries again, and succeeds once the server is well.
    status = 0;
    model.resume();
    ASSERT_TRUE(spin_until([&] { return over(model); }));
    ASSERT_EQ(model.state(), State::saved) << model.reason();
    EXPECT_TRUE(read_file(destination) == contents);
    fs::remove(destination);
  }
}

// A server that cuts every answer short still delivers the file: each
// attempt brings bytes, and that starts the count of attempts again.
TEST_F(DownloadModel, BreaksThatBringBytesDoNotUseTheAttemptsUp) {
  const std::string contents = random_bytes(2 * MiB);
  const std::size_t cut = 200 * KiB;
  test_support::RawHttpServer server([&](const std::string& request) {
    const ByteRange asked = *asked_range(header_of(request, "Range"));
    const std::uint64_t end = std::min<std::uint64_t>(asked.end, contents.size());
    return test_support::Reply{
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(asked.begin) +
        "-" + std::to_string(end - 1) + "/" + std::to_string(contents.size()) +
        "\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(end - asked.begin) + "\r\n\r\n" +
        contents.substr(asked.begin, std::min<std::uint64_t>(cut, end - asked.begin))};
  });
  DownloadSettings settings = quick_settings();
  settings.several_from = 64 * MiB;  // one connection: every cut is a break
  Download model(settings);
  int most_attempts = 0;
  model.set_on_change([&] { most_attempts = std::max(most_attempts, model.attempt()); });
  first_transfer_broke(model, server.url("/file.bin"), contents, 0, destination);
  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_GT(server.requests().size(), 10u);  // more breaks than attempts
  EXPECT_EQ(most_attempts, 1);
}

TEST_F(DownloadModel, CancelRemovesThePartWhateverTheState) {
  FileServer server(random_bytes(4 * MiB), {.rate = MiB});
  for (const State at : {State::first_transfer, State::continuing}) {
    Run run = start(server.url(), destination);
    ASSERT_TRUE(spin_until([&] {
      return run.model->state() == at && fs::exists(run.model->part()) && run.model->received() > 0;
    }));
    run.model->cancel();
    EXPECT_EQ(run.model->state(), State::cancelled);
    EXPECT_FALSE(fs::exists(run.model->part()));
    EXPECT_EQ(run.model->connections(), 0);
    EXPECT_FALSE(download::destination_claimed(destination));
    // The first transfer is asked to stop; its end changes nothing more.
    ASSERT_TRUE(spin_until([&] { return !run.first->running(); }));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(run.model->state(), State::cancelled);
  }
}

TEST_F(DownloadModel, SendsTheViewsCookiesOnlyToTheirHostAndTheRestEverywhere) {
  const std::string contents = random_bytes(3 * MiB);
  FileServer files(contents, {.rate = 8 * MiB});
  const std::string elsewhere = "http://localhost:" + files.url().substr(17);  // another host name
  test_support::RawHttpServer first_host([&](const std::string&) {
    return test_support::Reply{"HTTP/1.1 302 Found\r\nLocation: " + elsewhere +
                               "\r\nContent-Length: 0\r\n\r\n"};
  });
  DownloadSettings settings = quick_settings();
  Download model(settings);
  first_transfer_broke(model, first_host.url("/file.bin"), contents, 100 * KiB, destination);
  ASSERT_TRUE(spin_until([&] { return over(model); }));
  ASSERT_EQ(model.state(), State::saved) << model.reason();
  EXPECT_TRUE(read_file(destination) == contents);
  ASSERT_FALSE(first_host.requests().empty());
  for (const std::string& request : first_host.requests()) {
    EXPECT_EQ(header_of(request, "Cookie"), "session=abc");
    EXPECT_EQ(header_of(request, "User-Agent"), "ValdruneTest/1");
    EXPECT_EQ(header_of(request, "Referer"), "http://pages.example/share");
    EXPECT_EQ(header_of(request, "If-Range"), "\"v1\"");
  }
  EXPECT_GT(files.most_active(), 1);
  for (const auto& seen : files.requests()) {
    EXPECT_EQ(seen.cookie, "");
    EXPECT_EQ(seen.user_agent, "ValdruneTest/1");
    EXPECT_EQ(seen.if_range, "\"v1\"");
    // Only what the part did not hold was asked for.
    const auto range = asked_range(seen.range);
    ASSERT_TRUE(range);
    EXPECT_GE(range->begin, 100 * KiB);
  }
}

TEST_F(DownloadModel, NeverOverwritesAFileThatAppearedUnlessTheUserChoseToReplaceIt) {
  const std::string contents = random_bytes(MiB);
  FileServer server(contents, {.rate = 2 * MiB});
  {
    Run run = start(server.url(), destination);
    ASSERT_TRUE(spin_until([&] { return run.model->received() > 0; }));
    std::ofstream(destination) << "another program's file";
    ASSERT_TRUE(spin_until([&] { return over(*run.model); }));
    EXPECT_EQ(run.model->state(), State::failed);
    EXPECT_EQ(run.model->reason(), "保存位置已有同名文件");
    EXPECT_TRUE(run.model->resumable());
    EXPECT_EQ(read_file(destination), "another program's file");
    EXPECT_TRUE(read_file(run.model->part()) == contents);
    // Once the other file has gone, 继续 saves what the part holds, asking
    // the server nothing more.
    const std::size_t requests = server.requests().size();
    fs::remove(destination);
    run.model->resume();
    ASSERT_TRUE(spin_until([&] { return over(*run.model); }));
    ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
    EXPECT_TRUE(read_file(destination) == contents);
    EXPECT_EQ(server.requests().size(), requests);
  }
  {
    // The save dialog asked before the old file was chosen: it is replaced.
    std::ofstream(destination) << "the old version";
    Run run = start(server.url(), destination);
    ASSERT_TRUE(spin_until([&] { return over(*run.model); }));
    ASSERT_EQ(run.model->state(), State::saved) << run.model->reason();
    EXPECT_EQ(run.model->destination(), destination);
    EXPECT_TRUE(read_file(destination) == contents);
  }
}

// A part left by an earlier run, with its source and map but no first
// transfer: only what the map lacks is asked for.
TEST_F(DownloadModel, AKeptPartContinuesWithTheMissingRangesOnly) {
  const std::string contents = random_bytes(4 * MiB);
  struct Kept {
    const char* name;
    ByteRanges held;
    std::uint64_t length;  // as kept: 0 when the server never said
  };
  const Kept kept_parts[] = {
      {"holes", {{0, MiB}, {2 * MiB, 3 * MiB}}, contents.size()},
      {"all of it, length never said", {{0, contents.size()}}, 0},
      {"from an older version, without a map", {}, contents.size()},
  };
  for (const Kept& k : kept_parts) {
    SCOPED_TRACE(k.name);
    FileServer server(contents, {.rate = 8 * MiB});
    const std::string part = download::part_path(destination);
    {
      // Held bytes are the file's; the rest of the part is zeros.
      std::string bytes(contents.size(), '\0');
      for (const ByteRange& r : k.held.ranges())
        bytes.replace(r.begin, r.size(), contents.substr(r.begin, r.size()));
      const bool old_style = k.held.empty();
      std::ofstream(part, std::ios::binary) << (old_style ? contents.substr(0, 3 * MiB) : bytes);
      ASSERT_TRUE(download::store_validator(part, {"\"v1\"", "", k.length}));
      ASSERT_TRUE(download::store_source(
          part, {server.url(), "", "http://share.example/s/1", "ValdruneTest/1", false}));
      if (!old_style) {
        ASSERT_TRUE(download::store_ranges(part, k.held));
      }
    }
    const ByteRanges held = download::load_ranges(part).value_or(ByteRanges{{0, 3 * MiB}});
    auto model = Download::from_part(destination, quick_settings());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->state(), State::waiting_for_place);
    EXPECT_EQ(model->source().share_page, "http://share.example/s/1");
    EXPECT_EQ(model->ranges().received, held);
    // The destination is this download's while it lives.
    EXPECT_FALSE(Download::from_part(destination, quick_settings()));
    model->resume();
    ASSERT_TRUE(spin_until([&] { return over(*model); }));
    ASSERT_EQ(model->state(), State::saved) << model->reason();
    EXPECT_TRUE(read_file(destination) == contents);
    EXPECT_FALSE(fs::exists(part));
    for (const auto& seen : server.requests()) {
      const auto range = asked_range(seen.range);
      ASSERT_TRUE(range) << seen.range;
      const std::uint64_t end = std::min<std::uint64_t>(range->end, contents.size());
      for (const ByteRange& h : held.ranges())
        EXPECT_TRUE(end <= h.begin || range->begin >= h.end) << seen.range;
    }
    EXPECT_GE(server.body_bytes_sent(), contents.size() - held.bytes());
    // About once: what a split leaves in the sockets is the only excess.
    EXPECT_LE(server.body_bytes_sent(), contents.size() - held.bytes() + MiB);
    fs::remove(destination);
  }
}

TEST(ByteRanges, MergeSubtractAndKeepTheirText) {
  ByteRanges set;
  set.add({10, 20});
  set.add({30, 40});
  set.add({20, 25});  // touching: merged
  EXPECT_EQ(set, (ByteRanges{{10, 25}, {30, 40}}));
  set.add({5, 35});  // overlapping several
  EXPECT_EQ(set, (ByteRanges{{5, 40}}));
  set.remove({10, 12});
  EXPECT_EQ(set, (ByteRanges{{5, 10}, {12, 40}}));
  EXPECT_EQ(set.bytes(), 33u);
  EXPECT_TRUE(set.contains({12, 40}));
  EXPECT_FALSE(set.contains({9, 13}));
  EXPECT_EQ(set.run_end(12), 40u);
  EXPECT_EQ(set.run_end(10), 10u);
  EXPECT_EQ(set.missing(50), (ByteRanges{{0, 5}, {10, 12}, {40, 50}}));

  EXPECT_EQ(ByteRanges::parse(set.serialize()), set);
  EXPECT_EQ(set.serialize(), "5-10,12-40");
  EXPECT_EQ(ByteRanges::parse(""), ByteRanges{});
  // Too long a text leaves out the smallest ranges: it claims less, never more.
  EXPECT_EQ(set.serialize(6), "12-40");
  for (const char* bad : {"5-5", "7-3", "1-2,2-3", "3-4,1-2", "1-2,", "x-2", "1-", "-2", "1-2;3-4"})
    EXPECT_FALSE(ByteRanges::parse(bad)) << bad;
}

TEST(WorkPlan, GivesTheLargestStretchHalvingWhatIsLarge) {
  using download::Piece;
  const std::uint64_t m = MiB;
  struct Row {
    const char* name;
    ByteRanges unassigned;
    std::vector<ByteRange> running;
    bool more_follow;
    std::optional<Piece> expected;
  };
  const Row rows[] = {
      {"a free range, more to come: its first half",
       {{0, 8 * m}},
       {},
       true,
       Piece{{0, 4 * m}, std::nullopt}},
      {"a free range, the last connection: all of it",
       {{0, 8 * m}},
       {},
       false,
       Piece{{0, 8 * m}, std::nullopt}},
      {"a running rest larger than the free range: split",
       {{0, m}},
       {{4 * m, 12 * m}},
       false,
       Piece{{8 * m, 12 * m}, 0}},
      {"nothing free: the largest rest is split",
       {},
       {{0, 3 * m}, {4 * m, 10 * m}},
       false,
       Piece{{7 * m, 10 * m}, 1}},
      {"rests too short to split", {}, {{0, m}, {4 * m, 5 * m + m / 2}}, false, std::nullopt},
      {"a short free range is taken whole",
       {{0, m / 2}},
       {},
       true,
       Piece{{0, m / 2}, std::nullopt}},
      {"nothing at all", {}, {}, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(download::next_piece(row.unassigned, row.running, m, row.more_follow), row.expected);
  }
}

TEST(RangeAnswers, FitOnlyTheSameFileFromTheByteAsked) {
  using download::Answer;
  using download::Validator;
  using download::Verdict;
  auto range = [](const char* value) { return download::ContentRange::parse(value); };
  const Validator v1{"\"v1\"", "", 1000};
  const Validator unknown_length{"\"v1\"", "", 0};
  const Validator nothing{};
  struct Row {
    const char* name;
    std::uint64_t from;
    Validator expected;
    Answer answer;
    Verdict verdict;
  };
  const Row rows[] = {
      {"fits", 400, v1, {206, range("bytes 400-999/1000"), {"\"v1\"", "", 1000}}, Verdict::fits},
      {"fits, no validator echoed", 400, v1, {206, range("bytes 400-499/1000"), {}}, Verdict::fits},
      {"starts elsewhere", 400, v1, {206, range("bytes 0-999/1000"), {}}, Verdict::changed},
      {"another version",
       400,
       v1,
       {206, range("bytes 400-999/1000"), {"\"v2\"", "", 1000}},
       Verdict::changed},
      {"another length", 400, v1, {206, range("bytes 400-1999/2000"), {}}, Verdict::changed},
      {"the length learnt",
       400,
       unknown_length,
       {206, range("bytes 400-999/1000"), {}},
       Verdict::fits},
      {"nothing to tell the file by, from the middle",
       400,
       nothing,
       {206, range("bytes 400-999/1000"), {}},
       Verdict::changed},
      {"nothing to tell the file by, from the start",
       0,
       nothing,
       {206, range("bytes 0-999/1000"), {}},
       Verdict::fits},
      {"whole file", 400, v1, {200, std::nullopt, {"\"v1\"", "", 1000}}, Verdict::whole_file},
      {"416 at the end", 1000, v1, {416, range("bytes */1000"), {}}, Verdict::complete},
      {"416, the file grew shorter", 1000, v1, {416, range("bytes */900"), {}}, Verdict::changed},
      {"416 from another version of the same length",
       1000,
       v1,
       {416, range("bytes */1000"), {"\"v2\"", "", 0}},
       Verdict::changed},
      {"416 at the end of a file of unknown length",
       1000,
       unknown_length,
       {416, range("bytes */1000"), {}},
       Verdict::complete},
      {"busy", 400, v1, {503, std::nullopt, {}}, Verdict::busy},
      {"too many", 400, v1, {429, std::nullopt, {}}, Verdict::busy},
      {"gone", 400, v1, {404, std::nullopt, {}}, Verdict::refused},
      {"forbidden", 400, v1, {403, std::nullopt, {}}, Verdict::refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(download::judge(row.from, row.expected, row.answer), row.verdict);
  }
}

TEST(RangeAnswers, ReadContentRangeStrictly) {
  using download::ContentRange;
  const auto r = ContentRange::parse("bytes 5-9/10");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->first, 5u);
  EXPECT_EQ(*r->last, 9u);
  EXPECT_EQ(*r->total, 10u);
  EXPECT_FALSE(ContentRange::parse("bytes */*"));
  EXPECT_TRUE(ContentRange::parse("bytes 0-4/*"));
  EXPECT_EQ(*ContentRange::parse(" bytes */400 ")->total, 400u);
  for (const char* bad :
       {"bytes 9-5/10", "bytes 5-10/10", "items 0-1/2", "bytes -5/10", "bytes 1-2", "bytes 1-x/3"})
    EXPECT_FALSE(ContentRange::parse(bad)) << bad;
}

// What a child process started with --download-child runs: one download of
// `url` to `destination`, as far as it gets before it is killed.
int download_in_child(const std::string& url, const std::string& destination) {
  DownloadSettings settings = quick_settings();
  Download model(settings);
  FirstTransfer first(model, url, destination, {});
  spin_until([&] { return over(model); }, std::chrono::seconds(120));
  return model.state() == State::saved ? 0 : 1;
}

// The map kept with the part claims only bytes that are in it, however
// suddenly the program ends, and the next run asks only for the rest.
TEST_F(DownloadModel, TheMapSurvivesAKillAndTheNextRunAsksOnlyForTheRest) {
  const std::string contents = random_bytes(8 * MiB);
  FileServer server(contents, {.rate = MiB});
  const std::string part = download::part_path(destination);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/proc/self/exe", "test_download_model", "--download-child", server.url().c_str(),
          destination.c_str(), nullptr);
    _exit(127);
  }
  // Killed once the map it keeps says that some 40 % have arrived.
  ByteRanges at_kill;
  const bool far_enough = spin_until([&] {
    at_kill = download::load_ranges(part).value_or(ByteRanges{});
    return at_kill.bytes() >= contents.size() * 4 / 10;
  });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(far_enough);
  ASSERT_TRUE(WIFSIGNALED(status));
  at_kill = *download::load_ranges(part);
  EXPECT_LT(at_kill.bytes(), contents.size());
  EXPECT_GT(at_kill.ranges().size(), 1u);  // several connections wrote it
  const std::string held = read_file(part);
  for (const ByteRange& r : at_kill.ranges())
    EXPECT_TRUE(held.compare(r.begin, r.size(), contents, r.begin, r.size()) == 0)
        << r.begin << "-" << r.end;

  const std::size_t requests_before = server.requests().size();
  const std::size_t sent_before = server.body_bytes_sent();
  auto model = Download::from_part(destination, quick_settings());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->ranges().received, at_kill);
  model->resume();
  ASSERT_TRUE(spin_until([&] { return over(*model); }));
  ASSERT_EQ(model->state(), State::saved) << model->reason();
  EXPECT_TRUE(read_file(destination) == contents);
  EXPECT_FALSE(fs::exists(part));
  const auto seen = server.requests();
  ASSERT_GT(seen.size(), requests_before);
  for (std::size_t i = requests_before; i < seen.size(); ++i) {
    const auto range = asked_range(seen[i].range);
    ASSERT_TRUE(range) << seen[i].range;
    for (const ByteRange& h : at_kill.ranges())
      EXPECT_TRUE(range->end <= h.begin || range->begin >= h.end) << seen[i].range;
  }
  const std::size_t missing = contents.size() - at_kill.bytes();
  EXPECT_GE(server.body_bytes_sent() - sent_before, missing);
  EXPECT_LE(server.body_bytes_sent() - sent_before, missing + 2 * MiB);
}

// A small file system and a read-only one, mounted in a mount namespace of a
// child process, reached through its /proc/PID/root; they go with the child.
class ScratchDisks {
 public:
  explicit ScratchDisks(const fs::path& base) : m_small(base / "small"), m_read_only(base / "ro") {
    fs::create_directories(m_small);
    fs::create_directories(m_read_only);
    const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(getgid()) + " 1";
    const std::string small = m_small.string();
    const std::string read_only = m_read_only.string();
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    m_child = fork();
    if (m_child == 0) {
      // Only calls that are safe between fork and exec from here.
      close(ready[0]);
      close(hold[1]);
      auto put = [](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY);
        const bool ok =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      const bool ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                      put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid_map) &&
                      put("/proc/self/gid_map", gid_map) &&
                      mount("none", small.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                      mount("none", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
      if (ok) (void)!write(ready[1], "1", 1);
      char ignored;
      (void)!read(hold[0], &ignored, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    m_hold = hold[1];
    char answer = 0;
    m_ready = m_child > 0 && read(ready[0], &answer, 1) == 1;
    close(ready[0]);
  }
  ScratchDisks(const ScratchDisks&) = delete;
  ScratchDisks& operator=(const ScratchDisks&) = delete;
  ~ScratchDisks() {
    if (m_hold >= 0) close(m_hold);
    if (m_child > 0) waitpid(m_child, nullptr, 0);
  }

  bool ready() const { return m_ready; }
  // 1 MiB in all.
  fs::path small() const { return inside(m_small); }
  fs::path read_only() const { return inside(m_read_only); }

 private:
  fs::path inside(const fs::path& path) const {
    return fs::path("/proc/" + std::to_string(m_child) + "/root") / path.relative_path();
  }
  fs::path m_small, m_read_only;
  pid_t m_child = -1;
  int m_hold = -1;
  bool m_ready = false;
};

TEST_F(DownloadModel, AFullDiskOrAReadOnlyFolderFailsSayingSo) {
  ScratchDisks disks(folder);
  if (!disks.ready()) GTEST_SKIP() << "no user and mount namespaces here";
  struct DiskCase {
    const char* name;
    FileRules rules;
    fs::path folder;
    int error;  // what the disk answers
  };
  const DiskCase cases[] = {
      // The length is reserved as soon as the part exists.
      {"full, length known", {.rate = 8 * MiB}, disks.small(), ENOSPC},
      // Nothing to reserve: the write that does not fit says so.
      {"full, length never said",
       {.ranges = false, .announce_length = false, .rate = 8 * MiB},
       disks.small(),
       ENOSPC},
      {"read-only", {.rate = 8 * MiB}, disks.read_only(), EROFS},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer server(random_bytes(4 * MiB), c.rules);
    const std::string to = (c.folder / "file.bin").string();
    Run run = start(server.url(), to);
    ASSERT_TRUE(spin_until([&] { return over(*run.model) && !run.first->running(); }));
    EXPECT_EQ(run.model->state(), State::failed);
    // The user can free space or make the folder writable, then 继续.
    EXPECT_EQ(run.model->reason(), download::file_failure(c.error).reason);
    EXPECT_TRUE(run.model->resumable());
    EXPECT_FALSE(fs::exists(to));
    // Neither the disk nor the folder mends by waiting: no attempt follows.
    EXPECT_LE(server.requests().size(), 2u);
    std::error_code ignored;
    fs::remove(run.model->part(), ignored);
  }
}

}  // namespace

// A child process started by a test runs a download instead of the tests.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--download-child")
    return download_in_child(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
