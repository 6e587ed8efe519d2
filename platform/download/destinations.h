// Which destinations this run's downloads write to, and free names beside
// them, so that no two downloads ever share a file.
#pragma once

#include <optional>
#include <string>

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
// gives "README (1)".
std::string free_name(const std::string& path);

}  // namespace download
