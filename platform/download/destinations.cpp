#include "platform/download/destinations.h"

#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/download/part.h"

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
  for (int n = 1;; ++n) {
    const std::string candidate =
        (whole.parent_path() /
         (name.substr(0, at) + " (" + std::to_string(n) + ")" + name.substr(at)))
            .string();
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace download
