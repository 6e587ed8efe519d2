// The file a download is written to until it is complete, and what it
// remembers about the server's copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/download/byte_ranges.h"
#include "platform/download/disk_worker.h"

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

// Keeps the map of the bytes that the part at `path` holds with it (an
// extended attribute), so that a later run asks only for the rest.  The map
// stored may hold fewer bytes than `ranges` when they are very many, never
// more.
bool store_ranges(const std::string& path, const ByteRanges& ranges);
std::optional<ByteRanges> load_ranges(const std::string& path);

// Where a part came from, kept with it for a later run: the address, the
// page it was started from and the share page it was resolved from, the
// agent, and whether the user chose to replace a file under the final name.
// Cookies are not kept: they are the session's secrets, and short-lived.
// `coding` is the content coding of the answer whose decoded bytes the part
// holds (the web view's transfer decodes them), empty for the file's own
// bytes: a later run never continues decoded bytes with a range.
struct KeptSource {
  std::string url;
  std::string referrer;
  std::string share_page;
  std::string user_agent;
  bool replace = false;
  std::string coding{};

  std::string serialize() const;
  static std::optional<KeptSource> parse(std::string_view text);
  bool operator==(const KeptSource&) const = default;
};
bool store_source(const std::string& path, const KeptSource& source);
std::optional<KeptSource> load_source(const std::string& path);

// Takes every attribute above off the file at `path`.
void forget_attributes(const std::string& path);

// A part file open for a download's own writes: each piece goes to its
// offset, whatever the order in which pieces arrive.  Errors are errno
// values, 0 for success.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  ~PartFile();

  // Opens the file at `path` for writing; with `create`, a missing file is
  // created, otherwise it is an error (ENOENT).
  int open(const std::string& path, bool create);
  void close();
  bool is_open() const { return m_fd >= 0; }

  int write_at(const char* data, std::size_t size, std::uint64_t offset);
  // Reserves the disk space of a file of `length` bytes, which the file then
  // has; a file system that cannot reserve ahead is left as it is.
  int reserve(std::uint64_t length);
  // Reserves the space of `length` bytes while leaving the file's size as it
  // is, for a file that someone else is still writing from its start.
  int reserve_keeping_size(std::uint64_t length);
  // Empties the file.
  int empty();
  // Starts writing what the file holds to the disk, without waiting for
  // it, so that sync() at the end has little left to wait for; the second
  // form only the bytes from `offset` on, `size` of them.  A worker thread
  // asks the disk, which may make it wait.
  void start_writeback();
  void start_writeback(std::uint64_t offset, std::uint64_t size);
  // Writes everything the file holds to the disk in a worker thread and
  // then calls `done` from the main loop with the errno value, 0 for
  // success; nothing is called once the returned object has gone.
  std::unique_ptr<BackgroundSync> sync(std::function<void(int error)> done) const;
  std::optional<std::uint64_t> size() const;

 private:
  int m_fd = -1;
};

}  // namespace download
