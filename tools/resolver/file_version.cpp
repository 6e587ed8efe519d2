/*
 * Reads a file's size and modification time with stat, makes a strong ETag and an HTTP
 * Last-Modified date from them, and picks which bytes a request's Range and If-Range ask for.
 * version_of builds the FileVersion that part_to_send later compares If-Range against, so a range
 * is served only while the ETag or date still matches that version.
 */
#include "tools/resolver/file_version.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace resolver {

std::optional<FileVersion> version_of(const std::filesystem::path& path) {
  struct stat info {};
  // A failed stat gives nothing, and so does anything that is not a regular file, such as a
  // folder.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileVersion version;
  version.size = static_cast<std::uint64_t>(info.st_size);
  // Nanoseconds let two writes within one second, at the same size, still give different ETags.
  const auto modified_ns = static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<unsigned long long>(info.st_mtim.tv_nsec);
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(version.size),
                modified_ns);
  version.etag = etag;
  version.last_modified = http_date(info.st_mtim.tv_sec);
  return version;
}

std::string http_date(std::int64_t unix_time) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto time = static_cast<std::time_t>(unix_time);
  std::tm utc{};
  // gmtime_r fills a local tm, so calls from several threads share no state.
  gmtime_r(&time, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

FilePart part_to_send(const std::vector<std::pair<ssize_t, ssize_t>>& ranges,
                      const std::string& if_range, const FileVersion& version) {
  const FilePart whole{200, 0, version.size};
  // If-Range holds a strong ETag, compared byte for byte, or a date, which
  // must be this version's Last-Modified exactly; a weak ETag never matches.
  if (ranges.size() != 1 ||
      (!if_range.empty() && if_range != version.etag && if_range != version.last_modified))
    return whole;
  const auto [first, last] = ranges[0];
  const std::uint64_t size = version.size;
  const FilePart unsatisfiable{416, 0, 0};
  // With size 1000, "-300" gives 206 from 700 for 300 bytes, and "-5000" gives 206 from 0 for all
  // 1000 bytes.
  if (first < 0) {
    // "-N": the last N bytes.
    if (last <= 0 || size == 0) return unsatisfiable;
    const std::uint64_t tail = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
    return {206, size - tail, tail};
  }
  const auto from = static_cast<std::uint64_t>(first);
  if (from >= size) return unsatisfiable;
  // With size 1000, "500-" and "500-2000" both end at 999, giving 206 from 500 for 500 bytes.
  const std::uint64_t to =
      last < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1);
  // This happens only when last is below first, as in "9-3", and then the range is dropped for the
  // whole file.
  if (to < from) return whole;
  return {206, from, to - from + 1};
}

}  // namespace resolver
