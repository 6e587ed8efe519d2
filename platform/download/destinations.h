// Which destinations this run's downloads write to, and free names beside
// them, so that no two downloads ever share a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace download {

// A destination that one download holds for the run, until the download
// lets go of it (the object goes).  Two paths that name the same place in
// the same folder are one destination.
class DestinationClaim {
 public:
  // Claims `path`, or nothing when another download holds it.
  static std::optional<DestinationClaim> take(const std::string& path);
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;
  DestinationClaim(DestinationClaim&& other) noexcept;
  DestinationClaim& operator=(DestinationClaim&& other) noexcept;
  ~DestinationClaim();

  const std::string& path() const { return m_path; }

 private:
  explicit DestinationClaim(std::string key, std::string path);
  void release();

  std::string m_key;  // the place, as the registry knows it
  std::string m_path;
};

// Whether a download of this run holds `path`.
bool destination_claimed(const std::string& path);

// `path` when no download holds it and neither it nor its part exists;
// otherwise the first free name with " (1)", " (2)", ... before the
// extension, as browsers name a second copy: "data.bin" gives
// "data (1).bin", "archive.tar.gz" gives "archive (1).tar.gz", "README"
// gives "README (1)".  A numbered name that would be longer than
// destination_name_limit() loses the end of its stem instead.
std::string free_name(const std::string& path);

// The longest name, in bytes, that a destination in `folder` may have so
// that every file written beside it still fits the folder's limit
// (pathconf's NAME_MAX, 255 bytes on most Linux file systems): the part
// (`NAME.part`), and the hidden name under which WebKit's first transfer
// writes and WebKit's own temporary name for that
// (`.NAME.incoming.wkdownload`), the longest of them.
std::size_t destination_name_limit(const std::string& folder);

// `name` cut to at most `limit` bytes at a UTF-8 character boundary,
// keeping its extension (as free_name() sees it) when the extension takes
// no more than half of the limit; `name` itself when it fits.
std::string shortened_name(std::string_view name, std::size_t limit);

}  // namespace download
