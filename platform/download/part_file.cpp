/*
 * Reads and writes the part file and the three extended attributes kept beside it: the version
 * (Validator), the byte map (ByteRanges) and where the part came from (KeptSource), each as
 * newline-separated text. lines_of() does the splitting for both parsers, and
 * attribute_of()/set_attribute() do the attribute access for the map and the source. PartFile owns
 * one descriptor, closed on destruction or reopen, and reports failures as errno values.
 */
#include "platform/download/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

namespace download {
namespace {

constexpr char attribute[] = "user.valdrune.validator";
constexpr char ranges_attribute[] = "user.valdrune.ranges";
constexpr char source_attribute[] = "user.valdrune.source";
// ext4 keeps a file's extended attributes in one block: the map stays well
// within it, beside the other two.
constexpr std::size_t max_ranges_text = 2048;

// A value longer than the 4096-byte buffer makes getxattr fail (ERANGE), so it reads as absent,
// the same as a missing attribute.
std::optional<std::string> attribute_of(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

bool set_attribute(const std::string& path, const char* name, const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// A value may hold anything but a line break; one could only come from a
// damaged attribute, and is cut there.
std::string one_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// A trailing line break adds no empty last line, but one between breaks does: "0\n\n" gives "0"
// and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string Validator::if_range() const {
  // Any ETag starting with "W/" is weak and skipped; with no usable ETag the date is returned,
  // which may itself be empty.
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return last_modified;
}

// Lengths only decide when both are known: 100 against 0 goes on to the ETags. An ETag pair, once
// both are present, decides alone, before any date.
bool Validator::same_file(const Validator& other) const {
  if (length != 0 && other.length != 0 && length != other.length) return false;
  if (!etag.empty() && !other.etag.empty()) return etag == other.etag;
  if (!last_modified.empty() && !other.last_modified.empty())
    return last_modified == other.last_modified;
  return false;
}

// Three lines: the length, the ETag and the date.  Header values cannot hold
// a line break, so none of them can run into the next.
std::string Validator::serialize() const {
  // A zero length with no ETag or date gives "0\n\n", which parse() reads back as length 0 and two
  // empty strings.
  return std::to_string(length) + "\n" + etag + "\n" + last_modified;
}

std::optional<Validator> Validator::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // Empty text has no lines and is refused; more than three lines means damaged text.
  if (lines.size() < 1 || lines.size() > 3) return std::nullopt;
  Validator validator;
  const auto [end, error] =
      std::from_chars(lines[0].data(), lines[0].data() + lines[0].size(), validator.length);
  // The whole first line must be a decimal number: "12x" or "" is refused rather than read as 12
  // or 0.
  if (error != std::errc{} || end != lines[0].data() + lines[0].size()) return std::nullopt;
  if (lines.size() > 1) validator.etag = lines[1];
  if (lines.size() > 2) validator.last_modified = lines[2];
  return validator;
}

std::string part_path(const std::string& destination) { return destination + ".part"; }

bool store_validator(const std::string& path, const Validator& validator) {
  const std::string value = validator.serialize();
  return setxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0;
}

std::optional<Validator> load_validator(const std::string& path) {
  char value[4096];
  const ssize_t size = getxattr(path.c_str(), attribute, value, sizeof value);
  if (size < 0) return std::nullopt;
  return Validator::parse(std::string_view(value, static_cast<std::size_t>(size)));
}

bool store_ranges(const std::string& path, const ByteRanges& ranges) {
  // The map's text is capped at max_ranges_text; ByteRanges::serialize does the trimming, which
  // per the header may drop held bytes but never add any.
  return set_attribute(path, ranges_attribute, ranges.serialize(max_ranges_text));
}

std::optional<ByteRanges> load_ranges(const std::string& path) {
  const auto text = attribute_of(path, ranges_attribute);
  if (!text) return std::nullopt;
  return ByteRanges::parse(*text);
}

// One "name=value" line for each member.
std::string KeptSource::serialize() const {
  // The coding line is written only when there is a coding, so a part holding the file's own bytes
  // has five lines and parse() leaves coding empty.
  return "url=" + one_line(url) + "\nreferrer=" + one_line(referrer) +
         "\nshare_page=" + one_line(share_page) + "\nuser_agent=" + one_line(user_agent) +
         "\nreplace=" + (replace ? "1" : "0") +
         (coding.empty() ? "" : "\ncoding=" + one_line(coding));
}

std::optional<KeptSource> KeptSource::parse(std::string_view text) {
  KeptSource source;
  for (const std::string_view line : lines_of(text)) {
    const auto equals = line.find('=');
    // One line without '=' fails the whole source, as damaged.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    // A name given twice keeps its last value.
    if (name == "url")
      source.url = value;
    else if (name == "referrer")
      source.referrer = value;
    else if (name == "share_page")
      source.share_page = value;
    else if (name == "user_agent")
      source.user_agent = value;
    else if (name == "replace")
      source.replace = value == "1";
    else if (name == "coding")
      source.coding = value;
    // A name that a later version added is passed over.
  }
  // The address is the one member a later run cannot do without.
  if (source.url.empty()) return std::nullopt;
  return source;
}

bool store_source(const std::string& path, const KeptSource& source) {
  return set_attribute(path, source_attribute, source.serialize());
}

std::optional<KeptSource> load_source(const std::string& path) {
  const auto text = attribute_of(path, source_attribute);
  if (!text) return std::nullopt;
  return KeptSource::parse(*text);
}

void forget_attributes(const std::string& path) {
  // Errors are not checked, so an attribute that was never set is simply passed over.
  for (const char* name : {attribute, ranges_attribute, source_attribute})
    removexattr(path.c_str(), name);
}

// The moved-from object is left at -1, so its destructor closes nothing.
PartFile::PartFile(PartFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first, so it does not stay open once replaced.
    close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

PartFile::~PartFile() { close(); }

int PartFile::open(const std::string& path, bool create) {
  // Reopening drops the earlier descriptor. The 0644 mode counts only when O_CREAT creates the
  // file, and O_CLOEXEC keeps the descriptor out of child processes.
  close();
  m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  return m_fd < 0 ? errno : 0;
}

void PartFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int PartFile::write_at(const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    // pwrite may write fewer bytes than asked; the loop moves data, size and offset on and writes
    // the rest.
    const ssize_t n = pwrite(m_fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write of nothing would loop forever, so it is taken as a full disk.
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int PartFile::reserve(std::uint64_t length) {
  if (length == 0) return 0;
  // posix_fallocate returns its error rather than setting errno.
  const int error = posix_fallocate(m_fd, 0, static_cast<off_t>(length));
  // Without a reservation the first write that finds the disk full says so.
  if (error == EOPNOTSUPP || error == EINVAL || error == ENODEV) return 0;
  return error;
}

int PartFile::reserve_keeping_size(std::uint64_t length) {
  if (length == 0) return 0;
  // fallocate, unlike posix_fallocate, reports through errno, and may also be missing altogether
  // (ENOSYS).
  if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return 0;
  const int error = errno;
  if (error == EOPNOTSUPP || error == EINVAL || error == ENODEV || error == ENOSYS) return 0;
  return error;
}

int PartFile::empty() { return ftruncate(m_fd, 0) == 0 ? 0 : errno; }

void PartFile::start_writeback(std::uint64_t offset, std::uint64_t size) {
  // A size of 0 would mean the rest of the file.
  if (size > 0) start_writeback_in_worker(m_fd, offset, size);
}

// Offset 0 with size 0 asks for the whole file.
void PartFile::start_writeback() { start_writeback_in_worker(m_fd, 0, 0); }

std::unique_ptr<BackgroundSync> PartFile::sync(std::function<void(int error)> done) const {
  return std::make_unique<BackgroundSync>(m_fd, std::move(done));
}

std::optional<std::uint64_t> PartFile::size() const {
  struct stat info {};
  if (fstat(m_fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  // stat follows links, and anything but a regular file, such as a directory, counts as no file.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace download
