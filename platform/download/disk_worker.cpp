#include "platform/download/disk_worker.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>

namespace download {
namespace {

// One piece of work for a worker thread, with a file descriptor of its own
// for the file, closed with it.
struct DiskJob {
  int fd = -1;
  bool sync = false;  // fdatasync; otherwise only start the writeback
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  int error = 0;
  std::shared_ptr<std::function<void(int)>> done;  // emptied when its owner goes

  DiskJob() = default;
  DiskJob(const DiskJob&) = delete;
  DiskJob& operator=(const DiskJob&) = delete;
  ~DiskJob() {
    if (fd >= 0) close(fd);
  }
};

struct TaskUnref {
  void operator()(GTask* task) const { g_object_unref(task); }
};

void run_job(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<DiskJob*>(data);
  if (job->fd < 0) {
    // Nothing to do: the error, if any, was found before.
  } else if (job->sync) {
    job->error = fdatasync(job->fd) == 0 ? 0 : errno;
  } else {
    // Only a hint to the disk: a failure shows in the fdatasync at the end.
    sync_file_range(job->fd, static_cast<off_t>(job->offset), static_cast<off_t>(job->size),
                    SYNC_FILE_RANGE_WRITE);
  }
  g_task_return_boolean(task, TRUE);
}

// From the main loop, once the worker is through.
void job_ended(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<DiskJob*>(g_task_get_task_data(G_TASK(result)));
  if (!job->done || !*job->done) return;
  // Held on the stack: the call may destroy the job's owner.
  const auto done = std::move(*job->done);
  *job->done = nullptr;
  done(job->error);
}

void run_in_worker(std::unique_ptr<DiskJob> job) {
  const std::unique_ptr<GTask, TaskUnref> task(g_task_new(nullptr, nullptr, &job_ended, nullptr));
  g_task_set_task_data(task.get(), job.release(),
                       [](gpointer data) { delete static_cast<DiskJob*>(data); });
  g_task_run_in_thread(task.get(), &run_job);
}

}  // namespace

void start_writeback_in_worker(int fd, std::uint64_t offset, std::uint64_t size) {
  auto job = std::make_unique<DiskJob>();
  job->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (job->fd < 0) return;
  job->offset = offset;
  job->size = size;
  run_in_worker(std::move(job));
}

BackgroundSync::BackgroundSync(int fd, std::function<void(int error)> done)
    : m_done(std::make_shared<std::function<void(int)>>(std::move(done))) {
  auto job = std::make_unique<DiskJob>();
  job->sync = true;
  job->done = m_done;
  job->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // Without a descriptor the failure is told from the loop all the same.
  if (job->fd < 0) job->error = errno;
  run_in_worker(std::move(job));
}

BackgroundSync::~BackgroundSync() { *m_done = nullptr; }

}  // namespace download
