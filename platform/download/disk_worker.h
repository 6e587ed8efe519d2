// Work on a part file that waits for the disk, done by GLib's worker
// threads so that the main loop never waits for the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace download {

// Starts writing `size` bytes of the file open as `fd`, from `offset` on (to
// its end when `size` is 0), to the disk, and does not wait for it.  The
// worker writes through a duplicate of `fd`, so the caller may close it.
void start_writeback_in_worker(int fd, std::uint64_t offset, std::uint64_t size);

// Writes everything the file open as `fd` holds to the disk (fdatasync) in a
// worker thread, and then calls `done` from the main loop of the thread's
// default context with the errno value, 0 for success.  Nothing is called
// once the object has gone, so its owner may go first.
class BackgroundSync {
 public:
  BackgroundSync(int fd, std::function<void(int error)> done);
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  ~BackgroundSync();

 private:
  std::shared_ptr<std::function<void(int)>> m_done;
};

}  // namespace download
