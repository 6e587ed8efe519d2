// A download's part: the file it is written to until it is complete, the
// map of the bytes that file holds, the version of the server's file they
// belong to, and what is kept with it on the disk for a later run.  Nothing
// else keeps which bytes a download holds or of which version they are.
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

// Moves the finished file at `from` to `to`.  Unless `replace`, a file that
// has appeared under `to` is never overwritten: the answer is then EEXIST.
// Returns the errno value, 0 for success.
int rename_into_place(const std::string& from, const std::string& to, bool replace);

// One download's part at `destination`'s part path: its file, the map of
// the bytes it holds and the version they are of.  The map only ever holds
// bytes already written, and is kept with the file (save_map()) so that a
// later run asks only for the rest.  Errors are errno values, 0 for success.
class Part {
 public:
  Part() = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // The part of the file to be saved as `destination`; nothing is done on
  // the disk yet.
  void place(const std::string& destination);
  bool placed() const { return !m_path.empty(); }
  const std::string& path() const { return m_path; }
  // Whether the part's file has been made, by this run or an earlier one:
  // only then is anything kept with it.
  bool made() const { return m_made; }

  // The version of the file the bytes are of, with its whole length (0 while
  // not known).
  const Validator& version() const { return m_version; }
  std::uint64_t length() const { return m_version.length; }
  // Another version from now on; the bytes held are not touched (see
  // start_again()).
  void set_version(const Validator& version) { m_version = version; }
  // The length, learnt after the first answer.
  void set_length(std::uint64_t length) { m_version.length = length; }

  // The content coding of the answer whose decoded bytes the part holds
  // (the first transfer's), empty for the file's own bytes: decoded bytes
  // have no offsets in the file as the server keeps it.
  const std::string& coding() const { return m_coding; }
  void set_coding(std::string coding) { m_coding = std::move(coding); }

  // The bytes the part holds.
  const ByteRanges& held() const { return m_held; }
  std::uint64_t bytes() const { return m_held.bytes(); }
  // Whether the part holds every byte of the file, whose length is known.
  bool whole() const { return length() != 0 && m_held.contains({0, length()}); }
  // The bytes of the file the part misses (nothing while the length is not
  // known).
  ByteRanges missing() const { return m_held.missing(length()); }

  // Takes up what an earlier run left at the part, when it is of the version
  // `expected` describes and holds the file's own bytes (or of any version
  // and coding, taken with it, when `expected` is absent): its map, never
  // more than its size and the version's length, or, from a version of the
  // program before the map, what its size says.  False, and nothing taken,
  // when there is no such part.
  bool take_up_kept(const std::optional<Validator>& expected);
  // Takes the part as a transfer that writes the file in order from its first
  // byte has left it: it holds what its size says, up to the length.
  // Returns the file's size (0 when it has gone).
  std::uint64_t held_in_order();
  // Forgets every byte held, for a part that is being thrown away or that
  // starts again with a stranger's bytes.
  void forget_held() { m_held.clear(); }

  // Opens the file for writes at offsets.  With `create`, a missing file is
  // made (and holds nothing, whatever its map said); otherwise it is an
  // error (ENOENT).  Bytes past the file's end are not held.
  int open(bool create);
  bool is_open() const { return m_file.is_open(); }
  // Notes that someone else (the first transfer) has made the file.
  void made_by_other() { m_made = true; }
  // Reserves the space of the whole length, making the file that long, or,
  // while another writes it from its start, leaving its size.
  int reserve() { return m_file.reserve(length()); }
  int reserve_keeping_size() { return m_file.reserve_keeping_size(length()); }
  // Writes `size` bytes at `offset`, and only then holds them.
  int write(const char* data, std::size_t size, std::uint64_t offset) {
    if (const int error = m_file.write_at(data, size, offset)) return error;
    m_held.add({offset, offset + size});
    return 0;
  }
  // Empties the file, for another version from its first byte on.
  int start_again();
  std::optional<std::uint64_t> size() const { return m_file.size(); }
  void start_writeback() { m_file.start_writeback(); }
  void start_writeback(std::uint64_t offset, std::uint64_t size) {
    m_file.start_writeback(offset, size);
  }
  std::unique_ptr<BackgroundSync> sync(std::function<void(int error)> done) const {
    return m_file.sync(std::move(done));
  }

  // Keeps the version, `source` and the map with the file.
  void keep(const KeptSource& source);
  void keep_source(const KeptSource& source);
  // Keeps the map with the file, when it has been made.
  void save_map();

  // Moves the whole file to `destination` (see rename_into_place()) and
  // takes what was kept with it off.
  int put_in_place(const std::string& destination, bool replace);
  // Closes the file and removes it.
  void remove();

 private:
  std::string m_path;
  PartFile m_file;
  Validator m_version;
  ByteRanges m_held;
  std::string m_coding;
  bool m_made = false;
};

}  // namespace download
