#include "platform/web/unfinished_downloads.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/download/download.h"
#include "platform/download/part.h"

namespace platform {
namespace {

using download::Download;

std::string list_path(const std::string& folder) {
  const std::unique_ptr<gchar, decltype(&g_free)> path(
      g_build_filename(folder.c_str(), download::unfinished_file_name, nullptr), &g_free);
  return path.get();
}

constexpr char lock_file_name[] = "unfinished-downloads.lock";

}  // namespace

// The lock file, open and locked; closing it lets go of the lock.
class UnfinishedDownloads::Lock {
 public:
  explicit Lock(int fd) : m_fd(fd) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { close(m_fd); }

 private:
  int m_fd;
};

UnfinishedDownloads::UnfinishedDownloads() = default;
UnfinishedDownloads::~UnfinishedDownloads() = default;

void UnfinishedDownloads::keep_in(std::string folder) {
  if (folder == m_folder) return;
  m_lock.reset();
  m_owner = Owner::unknown;
  m_written.reset();
  m_folder = std::move(folder);
}

bool UnfinishedDownloads::own() {
  if (m_folder.empty()) return false;
  if (m_owner != Owner::unknown) return m_owner == Owner::this_run;
  // A folder that cannot be made or a lock file that cannot be opened leave
  // the list to this run: writing it will say what is wrong.
  m_owner = Owner::this_run;
  if (g_mkdir_with_parents(m_folder.c_str(), 0700) != 0) return true;
  const std::unique_ptr<gchar, decltype(&g_free)> path(
      g_build_filename(m_folder.c_str(), lock_file_name, nullptr), &g_free);
  const int fd = open(path.get(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  auto lock = std::make_unique<Lock>(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_owner = Owner::another_run;
    g_message("another run of the program keeps the list of unfinished downloads in %s",
              m_folder.c_str());
    return false;
  }
  m_lock = std::move(lock);
  return true;
}

std::optional<download::UnfinishedDownload> UnfinishedDownloads::record_of(const Download& model) {
  const Download::State state = model.state();
  if (state == Download::State::saved || state == Download::State::cancelled ||
      model.destination().empty())
    return std::nullopt;
  // While WebKit's first transfer runs, the part exists once it has written
  // something.  Otherwise the model holds a part whenever it has received
  // bytes; with none, only a look at the disk can tell (a download that
  // failed before it could create one has none).
  if (model.received() == 0 &&
      (state == Download::State::first_transfer || !download::file_size(model.part())))
    return std::nullopt;
  const download::Source& source = model.source();
  return download::UnfinishedDownload{model.part(), model.destination(), source.share_page,
                                      source.url, source.validator};
}

bool UnfinishedDownloads::exists_in(const std::string& folder) {
  return !folder.empty() && g_file_test(list_path(folder).c_str(), G_FILE_TEST_EXISTS);
}

download::UnfinishedList UnfinishedDownloads::load() {
  if (!own()) return {};
  return download::load_unfinished(m_folder);
}

void UnfinishedDownloads::write(const std::vector<download::UnfinishedDownload>& records) {
  if (!own() || m_written == records) return;
  if (records.empty()) {
    // Nothing to continue: no list at all, so that the next start has
    // nothing to read.
    const std::string path = list_path(m_folder);
    if (g_remove(path.c_str()) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        g_warning("cannot remove the list of unfinished downloads %s: %s", path.c_str(),
                  g_strerror(error));
        return;
      }
    }
  } else if (!download::save_unfinished(m_folder, records)) {
    // The downloads go on; only a later run will not know of them.  The
    // next change tries again.
    g_warning("cannot write the list of unfinished downloads in %s", m_folder.c_str());
    return;
  }
  m_written = records;
}

}  // namespace platform
