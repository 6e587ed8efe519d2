#include "platform/download/destinations.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/download/part_file.h"

namespace download {
namespace {

namespace fs = std::filesystem;

// The destinations held by this run's downloads.
std::set<std::string>& claimed() {
  static std::set<std::string> s_claimed;
  return s_claimed;
}

// The place `path` names: its folder resolved through links, and its name.
std::string key_of(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) return path;
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  if (error) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).string();
}

bool taken(const std::string& path) {
  std::error_code error;
  return destination_claimed(path) || fs::exists(fs::symlink_status(path, error)) ||
         fs::exists(fs::symlink_status(part_path(path), error));
}

// Where the number goes in a file name: before the extension, and before
// ".tar" in a compressed tar archive's double extension.  A name that only
// starts with a dot (".profile") has no extension.
std::size_t number_position(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  constexpr std::array<std::string_view, 8> tar_extensions = {
      ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz", ".tar.lzma", ".tar.Z", ".tar.br"};
  for (const std::string_view extension : tar_extensions)
    if (name.size() > extension.size() && name.ends_with(extension))
      return name.size() - extension.size();
  return dot;
}

// The most that the program adds to a destination's name for a file beside
// it: "." before and ".incoming.wkdownload" after (see first_transfer_path()
// in platform/web, and WebKit's own suffix for a file it is writing).
constexpr std::size_t longest_addition = 1 + 9 + 11;

std::size_t name_max(const std::string& folder) {
  const long limit = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // No limit, or a folder that cannot be asked (it may not exist yet): the
  // limit of the file systems that Linux uses most.
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The start of `text`, at most `limit` bytes, ending at a UTF-8 character
// boundary: the first byte left out starts a character, not continues one.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

}  // namespace

DestinationClaim::DestinationClaim(std::string key, std::string path)
    : m_key(std::move(key)), m_path(std::move(path)) {}

std::optional<DestinationClaim> DestinationClaim::take(const std::string& path) {
  std::string key = key_of(path);
  if (!claimed().insert(key).second) return std::nullopt;
  return DestinationClaim(std::move(key), path);
}

DestinationClaim::DestinationClaim(DestinationClaim&& other) noexcept
    : m_key(std::exchange(other.m_key, {})), m_path(std::exchange(other.m_path, {})) {}

DestinationClaim& DestinationClaim::operator=(DestinationClaim&& other) noexcept {
  if (this != &other) {
    release();
    m_key = std::exchange(other.m_key, {});
    m_path = std::exchange(other.m_path, {});
  }
  return *this;
}

DestinationClaim::~DestinationClaim() { release(); }

void DestinationClaim::release() {
  if (!m_key.empty()) claimed().erase(m_key);
  m_key.clear();
}

bool destination_claimed(const std::string& path) { return claimed().count(key_of(path)) != 0; }

std::string free_name(const std::string& path) {
  if (!taken(path)) return path;
  const fs::path whole(path);
  const std::string name = whole.filename().string();
  const std::size_t at = number_position(name);
  const std::string stem = name.substr(0, at), extension = name.substr(at);
  const std::size_t limit = destination_name_limit(whole.parent_path().string());
  for (int n = 1;; ++n) {
    const std::string number = " (" + std::to_string(n) + ")";
    // The number and the extension stay whole; the stem gives way.
    const std::size_t room =
        limit > number.size() + extension.size() ? limit - number.size() - extension.size() : 1;
    const std::string candidate =
        (whole.parent_path() / (std::string(cut_at_character(stem, room)) + number + extension))
            .string();
    if (!taken(candidate)) return candidate;
  }
}

std::size_t destination_name_limit(const std::string& folder) {
  const std::size_t limit = name_max(folder);
  return limit > longest_addition ? limit - longest_addition : 1;
}

std::string shortened_name(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::size_t at = number_position(name);
  if (name.size() - at > limit / 2) at = name.size();  // not an extension to keep
  const std::string_view extension = name.substr(at);
  return std::string(cut_at_character(name.substr(0, at), limit - extension.size())) +
         std::string(extension);
}

}  // namespace download
