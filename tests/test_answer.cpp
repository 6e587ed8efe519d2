// What the server's answers mean to a download, as plain functions of their
// headers: content codings, ranges that start elsewhere, refusals and the
// waits they ask for.
#include <gtest/gtest.h>

#include "platform/download/answer.h"

namespace {

using download::Answer;
using download::ByteRange;
using download::ContentRange;
using download::Validator;
using download::Verdict;

std::optional<ContentRange> range(const char* value) { return ContentRange::parse(value); }

TEST(Answer, OnlyTheFilesOwnBytesAreIdentity) {
  for (const char* identity : {"", "identity", " Identity ", "IDENTITY"})
    EXPECT_TRUE(download::is_identity(identity)) << identity;
  for (const char* coded : {"gzip", "deflate", "br", "zstd", "identity, gzip", "x-gzip"})
    EXPECT_FALSE(download::is_identity(coded)) << coded;
}

// A coded answer is never a fit, whatever its range says; other statuses
// keep their meaning.
TEST(Answer, ACodedBodyIsNeverWritten) {
  const Validator v1{"\"v1\"", "", 1000};
  struct Row {
    const char* name;
    Answer answer;
    Verdict verdict;
  };
  const Row rows[] = {
      {"a fitting range, gzip",
       {206, range("bytes 400-999/1000"), {"\"v1\"", "", 1000}, "", "gzip"},
       Verdict::coded},
      {"a whole answer, br", {200, std::nullopt, {"\"v1\"", "", 1000}, "", "br"}, Verdict::coded},
      {"a fitting range, identity named",
       {206, range("bytes 400-999/1000"), {"\"v1\"", "", 1000}, "", "identity"},
       Verdict::fits},
      {"a busy server's coded page", {503, std::nullopt, {}, "", "gzip"}, Verdict::busy},
      {"a coded 404 page", {404, std::nullopt, {}, "", "gzip"}, Verdict::refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(download::judge(400, v1, row.answer), row.verdict);
  }
}

// A 206 that names another stretch than the one asked for may be written
// only where it says, and only when it is a stretch of the same file.
TEST(Answer, ARangeFromElsewhereIsPlacedOnlyInsideTheSameFile) {
  const Validator v1{"\"v1\"", "", 1000};
  const Validator by_date{"", "Mon, 07 Dec 2026 10:00:00 GMT", 1000};
  const Validator unknown_length{"\"v1\"", "", 0};
  const Validator weak{"W/\"v1\"", "", 1000};
  struct Row {
    const char* name;
    Validator expected;
    Answer answer;
    std::optional<ByteRange> placed;
  };
  const Row rows[] = {
      {"earlier, the same version",
       v1,
       {206, range("bytes 300-999/1000"), {"\"v1\"", "", 1000}},
       ByteRange{300, 1000}},
      {"later, the version not echoed (If-Range held)",
       v1,
       {206, range("bytes 500-599/1000"), {}},
       ByteRange{500, 600}},
      {"by date", by_date, {206, range("bytes 0-99/1000"), {}}, ByteRange{0, 100}},
      {"where asked: a fit, not a placement",
       v1,
       {206, range("bytes 400-999/1000"), {"\"v1\"", "", 1000}},
       std::nullopt},
      {"another version",
       v1,
       {206, range("bytes 300-999/1000"), {"\"v2\"", "", 1000}},
       std::nullopt},
      {"another length", v1, {206, range("bytes 300-1999/2000"), {}}, std::nullopt},
      {"the length not known",
       unknown_length,
       {206, range("bytes 300-999/1000"), {}},
       std::nullopt},
      {"no whole length named", v1, {206, range("bytes 300-999/*"), {}}, std::nullopt},
      {"a weak version, not echoed: nothing proves it",
       weak,
       {206, range("bytes 300-999/1000"), {}},
       std::nullopt},
      {"coded", v1, {206, range("bytes 300-999/1000"), {}, "", "gzip"}, std::nullopt},
      {"a whole answer", v1, {200, std::nullopt, {"\"v1\"", "", 1000}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(download::placed_elsewhere(400, row.expected, row.answer), row.placed);
  }
}

TEST(Answer, RefusalsAndTheWaitsTheyAskFor) {
  EXPECT_TRUE(download::refuses_connection(503));
  EXPECT_TRUE(download::refuses_connection(429));
  for (const long status : {200L, 206L, 403L, 500L, 502L})
    EXPECT_FALSE(download::refuses_connection(status));

  using std::chrono::seconds;
  // Sun, 13 Dec 2026 12:00:00 GMT.
  const auto now = std::chrono::system_clock::from_time_t(1797163200);
  struct Row {
    const char* value;
    std::optional<seconds> wait;
  };
  const Row rows[] = {
      {"2", seconds(2)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"Sun, 13 Dec 2026 12:00:30 GMT", seconds(30)},
      {"Sun, 13 Dec 2026 11:00:00 GMT", seconds(0)},  // already past
      // Far ahead: no longer than 2^31 s, as a count or as a date whose
      // nanoseconds would not fit in the clock's.
      {"99999999999999", seconds(std::int64_t{1} << 31)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(std::int64_t{1} << 31)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(download::retry_after(row.value, now), row.wait) << row.value;
}

}  // namespace
