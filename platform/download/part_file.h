// The file a download is written to until it is complete, and what it
// remembers about the server's copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download {

// What identifies one version of a file on its server: the answer's ETag
// and Last-Modified headers, as sent, and the whole file's length.
struct Validator {
  std::string etag;
  std::string last_modified;
  std::uint64_t length = 0;  // 0 when the server did not say

  // The value for an If-Range header: a strong ETag, else the date, else
  // empty (a weak ETag may not be used for a range).
  std::string if_range() const;
  // Whether `other` describes the same version.  Two answers that carry
  // nothing to compare are not taken to be the same file.
  bool same_file(const Validator& other) const;

  std::string serialize() const;
  static std::optional<Validator> parse(std::string_view text);
  bool operator==(const Validator&) const = default;
};

// The chosen destination with ".part" appended.
std::string part_path(const std::string& destination);

// Keeps `validator` with the file at `path` (an extended attribute), so that
// a later run can tell whether the server still has the same file.  False
// when the file system keeps no extended attributes.
bool store_validator(const std::string& path, const Validator& validator);
std::optional<Validator> load_validator(const std::string& path);

// The size of the file at `path`, or nothing when there is none.
std::optional<std::uint64_t> file_size(const std::string& path);

}  // namespace download
