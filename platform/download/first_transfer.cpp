// The hidden names under which a first transfer writes beside its
// destination.
#include "platform/download/first_transfer.h"

#include <filesystem>
#include <system_error>

namespace download {

// WebKit writes INCOMING.wkdownload and moves it over INCOMING when done,
// and deletes its file when a transfer fails; the part is a second name for
// the same bytes, so they survive.
std::string first_transfer_path(const std::string& destination) {
  const std::filesystem::path path(destination);
  return (path.parent_path() / ("." + path.filename().string() + ".incoming")).string();
}

void remove_first_transfer_leftovers(const std::string& destination) {
  const std::string incoming = first_transfer_path(destination);
  std::error_code ignored;
  std::filesystem::remove(incoming, ignored);
  std::filesystem::remove(incoming + ".wkdownload", ignored);
}

}  // namespace download
