// What a file server says about one version of a file (its ETag and
// Last-Modified), and which part of it a request's Range and If-Range ask for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace resolver {

struct FileVersion {
  std::uint64_t size = 0;
  std::string etag;           // strong: "<size>-<modification time in ns>", both in hex
  std::string last_modified;  // an HTTP date
};

// The version of the file at `path` as it is now, or nothing when it cannot
// be read.
std::optional<FileVersion> version_of(const std::filesystem::path& path);

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::int64_t unix_time);

// The answer to a request for a file: 200 with all of it, 206 with
// `length` bytes from `first`, or 416 when the range starts past the end.
struct FilePart {
  int status = 200;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// `ranges` as the request's Range header gave them (a pair of first and
// last byte, -1 where one was left out), `if_range` the If-Range header or
// empty.  One range is served; several, or a range whose If-Range no longer
// names this version, get the whole file.
FilePart part_to_send(const std::vector<std::pair<ssize_t, ssize_t>>& ranges,
                      const std::string& if_range, const FileVersion& version);

}  // namespace resolver
