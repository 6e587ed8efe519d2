// The download logic without a display: a part file left by a broken first
// transfer, continued from a real server on 127.0.0.1 that honours ranges,
// ignores them, changes the file, answers 416 or drops the connection.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "platform/download/download_job.h"
#include "tests/support/raw_http_server.h"

namespace {

namespace fs = std::filesystem;
using download::ContentRange;
using download::DownloadJob;
using download::Resume;
using download::Validator;
using test_support::RawHttpServer;
using test_support::Reply;

constexpr std::size_t MiB = 1024 * 1024;

// Draws from a Mersenne Twister seeded with `seed`, so each call with the same size and seed gives
// the same bytes; each byte keeps the low eight bits of one 64-bit draw.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Reads the whole file as binary; a path that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs GLib's default main context, which drives the continuations and the
// retry timers, until `done` holds or 30 s have passed.
bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // `done` is checked before each iteration, so a condition already true returns at once without
  // running the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Iterates without blocking; when no source was ready it sleeps 1 ms, so the deadline is still
    // checked and the CPU is not spun.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Finds the first header line named `name`, ignoring case, by requiring the CR LF before it, so
// the request line never matches; the value runs to the next CR and needs exactly one space after
// the colon. An absent header gives an empty string, which the tests compare against to mean
// absent.
std::string header(const std::string& request, const std::string& name) {
  std::smatch match;
  if (std::regex_search(request, match,
                        std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return match[1];
  return {};
}

// A file server whose ways are set by the test.
struct FileServer {
  // The whole file this server hands out; every 200 and 206 body is cut from it.
  std::string contents;
  // Compared byte for byte with the request's If-Range value, quotes included.
  std::string etag = "\"v1\"";
  bool ranges = true;            // answers Range with 206
  bool ignore_if_range = false;  // sends the range even when If-Range does not match
  std::size_t drop_every = 0;    // closes the connection after this many body bytes
  int status = 0;                // answers every request with this status instead
  bool page = false;             // answers every request with a web page instead
  // Body bytes handed out across all requests of one case; status-only and page replies return
  // before it is counted, and a 416 adds nothing.
  std::atomic<std::size_t> body_bytes_sent{0};

  // Builds one whole raw reply per request: a forced status wins first, then a page, then a range
  // is honoured or the whole file is sent.
  Reply operator()(const std::string& request) {
    if (status) return Reply{RawHttpServer::response(status, "no")};
    if (page)
      return Reply{RawHttpServer::response(200, "<html><body>链接已失效</body></html>",
                                           "Content-Type: text/html; charset=utf-8\r\n")};
    const std::size_t size = contents.size();
    std::size_t from = 0;
    std::smatch match;
    // Only an open-ended `bytes=N-` range is recognised, and this header name is matched
    // case-sensitively; any other form counts as no range and gets a 200.
    const bool asks_range =
        std::regex_search(request, match, std::regex("\r\nRange: bytes=([0-9]+)-\r\n"));
    const std::string if_range = header(request, "If-Range");
    std::string head;
    // A range is served only if ranges are on and If-Range is absent, equals the current ETag, or
    // is ignored; with etag "v2" and If-Range "v1" the answer is the whole file as a 200.
    if (asks_range && ranges && (if_range.empty() || if_range == etag || ignore_if_range)) {
      from = std::stoull(match[1]);
      if (from >= size)
        return Reply{"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                     std::to_string(size) + "\r\nETag: " + etag +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
      // From 1.5 MiB of 4 MiB this reads `bytes 1572864-4194303/4194304`; the range always runs to
      // the last byte.
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
             std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    // Content-Length announces the full remainder even when `drop_every` cuts the body below, so
    // the client sees the connection close short of the promised length.
    head += "ETag: " + etag + "\r\nContent-Length: " + std::to_string(size - from) +
            "\r\nConnection: close\r\n\r\n";
    // With drop_every 1 MiB and from 1.5 MiB, 1 MiB of the announced 2.5 MiB is sent; a remainder
    // smaller than drop_every goes out whole.
    const std::size_t length = drop_every ? std::min(drop_every, size - from) : size - from;
    body_bytes_sent += length;
    return Reply{head + contents.substr(from, length)};
  }
};

class DownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per process id keeps concurrent runs of this binary apart; TearDown removes it with
    // the part and the destination inside.
    folder = fs::temp_directory_path() / ("valdrune-job-" + std::to_string(getpid()));
    fs::create_directories(folder);
    destination = (folder / "file.bin").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // A job whose first transfer left the first `have` bytes of `file` and
  // then broke; it retries after 10, 20, 40, ... ms.
  std::unique_ptr<DownloadJob> broken_after(FileServer& file, std::size_t have,
                                            const RawHttpServer& server) {
    // Truncates and writes the part at the job's own part path before the job exists, so the job
    // finds `have` bytes already there.
    std::ofstream(download::part_path(destination), std::ios::binary)
        << file.contents.substr(0, have);
    // The validator carries ETag "v1", no date and the full length; the cookie and agent are
    // checked on the first request in the tests.
    download::Source source{server.url("/files/file.bin"),
                            {"\"v1\"", "", file.contents.size()},
                            "session=abc",
                            "ValdruneTest/1"};
    auto job = std::make_unique<DownloadJob>(
        destination, source, download::RetryPolicy{5, std::chrono::milliseconds(10)});
    // The job is told of its part before it is told the first transfer broke; the reason given is
    // what reason() reports right after, as the retry test checks.
    job->part_created();
    job->first_transfer_ended(false, "连接中断");
    return job;
  }

  // The two end states the tests wait for; cancelled is reached only through cancel(), which a
  // test calls directly.
  static bool ended(const DownloadJob& job) {
    return job.state() == DownloadJob::State::saved || job.state() == DownloadJob::State::failed;
  }

  fs::path folder;
  std::string destination;
};

// One server behaviour and what the job must end with under it; `server` edits a fresh FileServer
// before it listens.
struct Case {
  const char* name;
  std::function<void(FileServer&)> server;
  std::size_t have;
  // True in the cases where the answer could not be added to the part: ranges off or the ETag
  // changed.
  bool started_over;
  std::size_t received;  // by the continuations, in total
  std::size_t sent;      // by the server, in total
};

TEST_F(DownloadJobTest, EndsWithTheServersFileWhateverTheServerDoes) {
  const std::size_t size = 4 * MiB;
  // 1.5 MiB held, so an honoured range moves 2.5 MiB.
  const std::size_t have = 1536 * 1024;
  const Case cases[] = {
      {"ranges honoured", [](FileServer&) {}, have, false, size - have, size - have},
      {"ranges ignored", [](FileServer& s) { s.ranges = false; }, have, true, size, size},
      {"file changed", [](FileServer& s) { s.etag = "\"v2\""; }, have, true, size, size},
      {"changed, range sent anyway",
       [](FileServer& s) {
         // The ETag moves while the part still holds v1 bytes, so If-Range "v1" no longer matches.
         s.etag = "\"v2\"";
         s.ignore_if_range = true;
       },
       // The mismatched range is refused unread; the whole file is asked for.
       have, true, size, size - have + size},
      {"416 for a whole part", [](FileServer&) {}, size, false, 0, 0},
      {"drops every MiB", [](FileServer& s) { s.drop_every = MiB; }, have, false, size - have,
       size - have},
      {"drops every MiB, no ranges",
       [](FileServer& s) {
         s.ranges = false;
         // 3 MiB is short of the 4 MiB file and every answer is a 200 from zero, so no answer ever
         // completes it; received and sent go unchecked, as this case takes the failed branch
         // below.
         s.drop_every = 3 * MiB;
       },
       have, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer file;
    file.contents = random_bytes(size);
    // Shapes the server before it listens; the handler captures `file` by reference, so later
    // edits reach later requests.
    c.server(file);
    RawHttpServer server([&](const std::string& request) { return file(request); });
    auto job = broken_after(file, c.have, server);
    ASSERT_TRUE(spin_until([&] { return ended(*job); }));
    // Only the last case gets here: nothing received and the part short of the file.
    if (c.received == 0 && c.have < size) {
      // A server that neither resumes nor sends the file whole can never
      // deliver it: the attempts end and the part stays for a later try.
      EXPECT_EQ(job->state(), DownloadJob::State::failed);
      EXPECT_TRUE(job->resumable());
      EXPECT_TRUE(fs::exists(job->part()));
      EXPECT_EQ(server.requests().size(), 6u);
      continue;
    }
    ASSERT_EQ(job->state(), DownloadJob::State::saved) << job->reason();
    EXPECT_TRUE(read_file(destination) == file.contents);
    // A saved job leaves no part behind.
    EXPECT_FALSE(fs::exists(job->part()));
    EXPECT_EQ(job->started_over(), c.started_over);
    EXPECT_EQ(job->received_by_continuations(), c.received);
    EXPECT_EQ(file.body_bytes_sent, c.sent);
    // What every request carried: the view's cookie and agent, and a range
    // for what the part holds, valid only for the first answer's version.
    const std::string first = server.requests().at(0);
    // The first continuation asks from what the part holds; in the 416 case that is
    // `bytes=4194304-`.
    EXPECT_EQ(header(first, "Range"), "bytes=" + std::to_string(c.have) + "-");
    EXPECT_EQ(header(first, "If-Range"), "\"v1\"");
    EXPECT_EQ(header(first, "Cookie"), "session=abc");
    EXPECT_EQ(header(first, "User-Agent"), "ValdruneTest/1");
    // Clears the saved file so the next case cannot pass on this one's result; the part is
    // rewritten by broken_after.
    fs::remove(destination);
  }
}

TEST_F(DownloadJobTest, TheViewsCookiesGoOnlyToTheirOwnHost) {
  FileServer file;
  file.contents = random_bytes(MiB);
  RawHttpServer other([&](const std::string& request) { return file(request); });
  // Answers every request with a 302 to the other server, named as localhost; the cookie sent here
  // must not follow the redirect there.
  RawHttpServer first([&](const std::string&) {
    return Reply{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                 std::to_string(other.port()) + "/f\r\nContent-Length: 0\r\n\r\n"};
  });
  // 1000 bytes held, so the redirected request is a range from 1000.
  auto job = broken_after(file, 1000, first);
  ASSERT_TRUE(spin_until([&] { return ended(*job); }));
  ASSERT_EQ(job->state(), DownloadJob::State::saved) << job->reason();
  EXPECT_TRUE(read_file(destination) == file.contents);
  EXPECT_EQ(header(first.requests().at(0), "Cookie"), "session=abc");
  EXPECT_EQ(header(other.requests().at(0), "Cookie"), "");
}

TEST_F(DownloadJobTest, AFailureThatCannotPassIsShownAtOnceAndTheRestAfterFiveAttempts) {
  struct Failure {
    const char* what;
    std::function<void(FileServer&)> server;
    download::Failure says;
    std::size_t requests;
  };
  // The first four end after a single request; 503 and 429 end after five.
  const Failure failures[] = {
      {"404", [](FileServer& s) { s.status = 404; }, download::http_status_failure(404), 1},
      {"403", [](FileServer& s) { s.status = 403; }, download::http_status_failure(403), 1},
      {"400", [](FileServer& s) { s.status = 400; }, download::http_status_failure(400), 1},
      // A host's "link expired" page where the file was does not replace it.
      {"a web page", [](FileServer& s) { s.page = true; }, download::page_instead_of_file(), 1},
      {"503", [](FileServer& s) { s.status = 503; }, download::http_status_failure(503), 5},
      {"429", [](FileServer& s) { s.status = 429; }, download::http_status_failure(429), 5},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    FileServer file;
    file.contents = random_bytes(MiB);
    f.server(file);
    RawHttpServer server([&](const std::string& request) { return file(request); });
    auto job = broken_after(file, 1000, server);
    ASSERT_TRUE(spin_until([&] { return ended(*job); }));
    EXPECT_EQ(job->state(), DownloadJob::State::failed);
    EXPECT_EQ(job->reason(), f.says.reason);
    EXPECT_EQ(job->outlook(), f.says.outlook);
    // 继续 is offered only where the same address may still give the file.
    EXPECT_EQ(job->resumable(), f.says.resumable());
    EXPECT_EQ(server.requests().size(), f.requests);
    // The failed attempts left the part's 1000 bytes as they were written.
    EXPECT_EQ(read_file(job->part()), file.contents.substr(0, 1000));  // nothing lost

    // Trying again succeeds once the server is well.
    file.status = 0;
    file.page = false;
    job->resume();
    ASSERT_TRUE(spin_until([&] { return ended(*job); }));
    EXPECT_EQ(job->state(), DownloadJob::State::saved) << job->reason();
    EXPECT_TRUE(read_file(destination) == file.contents);
    fs::remove(destination);
  }
}

TEST_F(DownloadJobTest, RetriesWaitLongerEachTimeAndSayWhy) {
  FileServer file;
  file.contents = random_bytes(MiB);
  file.status = 503;
  RawHttpServer server([&](const std::string& request) { return file(request); });
  // Times are GLib monotonic microseconds.
  std::vector<std::pair<int, gint64>> waits;  // attempt, when it started waiting
  std::ofstream(download::part_path(destination), std::ios::binary) << "x";
  DownloadJob job(destination, {server.url("/f"), {"\"v1\"", "", MiB}, "", ""},
                  download::RetryPolicy{3, std::chrono::milliseconds(100)});
  // The observer may fire several times per attempt; only the first notice of each attempt in the
  // waiting state is recorded.
  job.set_observer([&] {
    if (job.state() == DownloadJob::State::waiting &&
        (waits.empty() || waits.back().first != job.attempt()))
      waits.emplace_back(job.attempt(), g_get_monotonic_time());
  });
  // The part was written by hand above and part_created() is not called here.
  job.first_transfer_ended(false, "连接中断");
  EXPECT_EQ(job.reason(), "连接中断");
  ASSERT_TRUE(spin_until([&] { return job.state() == DownloadJob::State::failed; }));
  ASSERT_EQ(waits.size(), 3u);
  // Three waits for RetryPolicy{3, 100 ms}, the last before attempt 3.
  EXPECT_EQ(waits[2].first, 3);
  // Each wait is the policy's: 100, 200 and 400 ms before attempts 1 to 3.
  EXPECT_EQ(job.policy().delay(3), std::chrono::milliseconds(400));
  // From the start of wait 2 to the start of wait 3 at least the 200 ms of wait 2 pass; 200 * 1000
  // is that in microseconds.
  EXPECT_GE(waits[2].second - waits[1].second, 200 * 1000);
}

TEST_F(DownloadJobTest, AFullDiskStopsAtOnceAndCancelRemovesThePart) {
  FileServer file;
  file.contents = random_bytes(MiB);
  // Ranges off, so the single answer is the whole file, written from byte zero into the part.
  file.ranges = false;
  RawHttpServer server([&](const std::string& request) { return file(request); });
  // The part is /dev/full: every write fails as on a full disk.
  fs::create_symlink("/dev/full", download::part_path(destination));
  DownloadJob job(destination, {server.url("/f"), {"\"v1\"", "", MiB}, "", ""},
                  download::RetryPolicy{5, std::chrono::milliseconds(10)});
  job.first_transfer_ended(false, "连接中断");
  ASSERT_TRUE(spin_until([&] { return ended(job); }));
  EXPECT_EQ(job.reason(), "磁盘空间不足");
  EXPECT_TRUE(job.resumable());  // once the user has made room
  // A full disk is not retried: one request only, though the policy allows five attempts.
  EXPECT_EQ(server.requests().size(), 1u);

  job.cancel();
  EXPECT_EQ(job.state(), DownloadJob::State::cancelled);
  // symlink_status looks at the link itself; exists() would follow it to /dev/full and be true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(job.part())));
}

TEST(PartFile, KeepsTheValidatorWithThePart) {
  // A file name per process id under the temp folder.
  const fs::path path = fs::temp_directory_path() / ("valdrune-part-" + std::to_string(getpid()));
  std::ofstream(path) << "bytes";
  const Validator validator{"\"abc\"", "Sat, 12 Dec 2026 10:00:00 GMT", 123456789};
  ASSERT_TRUE(download::store_validator(path.string(), validator));
  EXPECT_EQ(download::load_validator(path.string()), validator);
  fs::remove(path);
  // Once the file is gone, loading gives nullopt rather than a stale validator.
  EXPECT_EQ(download::load_validator(path.string()), std::nullopt);
  // The text form is the length on the first line and the ETag on the second; a first line that is
  // not a number is rejected.
  EXPECT_EQ(Validator::parse("12\nonly etag"), (Validator{"only etag", "", 12}));
  EXPECT_EQ(Validator::parse("not a number\n\"e\""), std::nullopt);
}

TEST(PartFile, TellsTheSameFileOnlyByWhatTheServerSent) {
  const Validator strong{"\"a\"", "Mon", 10};
  // Equal ETags decide even though the dates differ; a differing length overrides an equal ETag.
  EXPECT_TRUE(strong.same_file({"\"a\"", "Tue", 10}));  // the ETag decides
  EXPECT_FALSE(strong.same_file({"\"b\"", "Mon", 10}));
  EXPECT_FALSE(strong.same_file({"\"a\"", "Mon", 11}));  // another length
  // With no ETag and length 0 on one side, the date alone matches; two empty validators never
  // match.
  EXPECT_TRUE(strong.same_file({"", "Mon", 0}));         // the date, when all there is
  EXPECT_FALSE(Validator{}.same_file(Validator{}));      // nothing to compare
  EXPECT_EQ(strong.if_range(), "\"a\"");
  // A weak ETag, prefixed W/, is not used for If-Range: the date is sent instead.
  EXPECT_EQ((Validator{"W/\"a\"", "Mon", 10}.if_range()), "Mon");  // weak: only the date
}

TEST(ResumeDecision, AppendsOnlyARangeThatFitsTheSameFile) {
  // The part holds 400 bytes of a 1000-byte v1 file.
  const Validator v1{"\"v1\"", "", 1000};
  auto range = [](const char* value) { return ContentRange::parse(value); };
  struct Row {
    const char* name;
    long status;
    std::optional<ContentRange> range;
    Validator answer;
    Resume expected;
  };
  const Row rows[] = {
      {"fits", 206, range("bytes 400-999/1000"), {"\"v1\"", "", 0}, Resume::append},
      {"fits, no validator echoed", 206, range("bytes 400-999/1000"), {}, Resume::append},
      {"starts elsewhere", 206, range("bytes 0-999/1000"), {"\"v1\"", "", 0}, Resume::ask_again},
      {"other version", 206, range("bytes 400-999/1000"), {"\"v2\"", "", 0}, Resume::ask_again},
      {"other length", 206, range("bytes 400-1999/2000"), {}, Resume::ask_again},
      {"206 without range", 206, std::nullopt, {}, Resume::ask_again},
      {"whole file", 200, std::nullopt, {"\"v1\"", "", 0}, Resume::start_over},
      {"416, part whole", 416, range("bytes */400"), {}, Resume::complete},
      {"416, other size", 416, range("bytes */300"), {}, Resume::ask_again},
      {"416, other version", 416, range("bytes */400"), {"\"v2\"", "", 0}, Resume::ask_again},
      {"timeout", 408, std::nullopt, {}, Resume::retry},
      {"too many", 429, std::nullopt, {}, Resume::retry},
      {"server error", 502, std::nullopt, {}, Resume::retry},
      {"not found", 404, std::nullopt, {}, Resume::give_up},
      {"forbidden", 403, std::nullopt, {}, Resume::give_up},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    download::Answer answer{row.status, row.range, row.answer};
    const Validator expected = row.status == 416 ? Validator{"\"v1\"", "", 0} : v1;
    // The 206 `bytes 400-999/1000` starts at the 400 held and ends at total 1000, so it appends;
    // `bytes 0-999/1000` starts elsewhere, so the job asks again.
    EXPECT_EQ(download::decide(400, expected, answer), row.expected);
  }
}

TEST(ResumeDecision, ReadsContentRangeStrictly) {
  const auto r = ContentRange::parse("bytes 5-9/10");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->first, 5u);
  EXPECT_EQ(*r->last, 9u);
  EXPECT_EQ(*r->total, 10u);
  EXPECT_FALSE(ContentRange::parse("bytes */*"));
  // An unknown total is allowed with a known span, but a fully unknown range is not.
  EXPECT_TRUE(ContentRange::parse("bytes 0-4/*"));
  // Rejected: last before first, last at or past the total, another unit, no first byte, no total.
  for (const char* bad :
       {"bytes 9-5/10", "bytes 5-10/10", "items 0-1/2", "bytes -5/10", "bytes 1-2"})
    EXPECT_FALSE(ContentRange::parse(bad)) << bad;
}

}  // namespace
