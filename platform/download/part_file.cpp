#include "platform/download/part_file.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <charconv>
#include <vector>

namespace download {
namespace {

constexpr char attribute[] = "user.valdrune.validator";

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
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return last_modified;
}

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
  return std::to_string(length) + "\n" + etag + "\n" + last_modified;
}

std::optional<Validator> Validator::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 1 || lines.size() > 3) return std::nullopt;
  Validator validator;
  const auto [end, error] =
      std::from_chars(lines[0].data(), lines[0].data() + lines[0].size(), validator.length);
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

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace download
