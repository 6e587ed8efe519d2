#include "platform/download/download_list.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/download/destinations.h"
#include "platform/download/part.h"

namespace download {
namespace {

std::string record_path(const std::string& folder) {
  const std::unique_ptr<gchar, decltype(&g_free)> path(
      g_build_filename(folder.c_str(), unfinished_file_name, nullptr), &g_free);
  return path.get();
}

constexpr char lock_file_name[] = "unfinished-downloads.lock";

bool ended(Download::State state) {
  return state == Download::State::saved || state == Download::State::failed ||
         state == Download::State::cancelled;
}

// Whether a later run could continue `model`: it has a part, and is neither
// saved nor cancelled.
bool belongs_in_record(const Download& model) {
  const Download::State state = model.state();
  if (state == Download::State::saved || state == Download::State::cancelled ||
      model.destination().empty())
    return false;
  // While WebKit's first transfer runs, the part exists once it has written
  // something.  Otherwise the model holds a part whenever it has received
  // bytes; with none, only a look at the disk can tell (a download that
  // failed before it could create one has none).
  return model.received() > 0 ||
         (state != Download::State::first_transfer && file_size(model.part()).has_value());
}

}  // namespace

// The lock file, open and locked; closing it lets go of the lock.
class DownloadList::Lock {
 public:
  explicit Lock(int fd) : m_fd(fd) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { close(m_fd); }

 private:
  int m_fd;
};

// One download.  The first transfer is held here until the user has said
// where the file goes; the model exists from then on, and takes the
// transfer over.
struct DownloadList::Entry {
  std::unique_ptr<FirstTransfer> transfer;  // until the model takes it over
  // The first answer, until the model takes it.
  std::optional<Source> pending;
  std::unique_ptr<Download> model;
  // Whether the record names it.
  bool listed = false;
};

DownloadList::DownloadList(std::string folder) : m_folder(std::move(folder)) {}

DownloadList::~DownloadList() {
  // A change that was still to be written is written now; the downloads
  // that stop with the program stay in the record.
  if (m_write_due != 0) write_record();
  m_observer = nullptr;
  // First transfers stop with their entries; the models keep their parts.
  m_entries.clear();
}

DownloadList::Entry* DownloadList::entry(Id id) const {
  const auto found = m_entries.find(id);
  return found == m_entries.end() ? nullptr : found->second.get();
}

DownloadList::Id DownloadList::insert(std::unique_ptr<Entry> entry) {
  const Id id = ++m_last_id;
  m_entries.emplace(id, std::move(entry));
  return id;
}

const Download* DownloadList::find(Id id) const {
  const Entry* e = entry(id);
  return e ? e->model.get() : nullptr;
}

void DownloadList::set_download_settings(const DownloadSettings& settings) {
  auto refresh_link = std::move(m_settings.refresh_link);
  m_settings = settings;
  if (!m_settings.refresh_link) m_settings.refresh_link = std::move(refresh_link);
}

void DownloadList::set_link_query(std::function<std::string(std::string_view page)> query) {
  if (!query) {
    m_settings.refresh_link = nullptr;
    return;
  }
  m_settings.refresh_link = [query = std::move(query)](const std::string& share_page,
                                                       std::function<void(std::string)> answer) {
    return std::make_unique<platform::FetchRequest>(query(share_page), std::move(answer));
  };
}

void DownloadList::note_navigation(const std::string& address, const std::string& share_page) {
  m_navigated = address;
  m_navigated_share_page = share_page;
}

DownloadList::Id DownloadList::add(std::unique_ptr<FirstTransfer> transfer, Source source) {
  auto held = std::make_unique<Entry>();
  // The file came from the last navigation: it keeps the share page that
  // navigation's address was resolved from.
  if (source.share_page.empty() && !m_navigated.empty() &&
      (source.requested == m_navigated || source.url == m_navigated))
    source.share_page = m_navigated_share_page;
  held->pending = std::move(source);
  held->transfer = std::move(transfer);
  const Id id = insert(std::move(held));
  // Until the model takes it over, only its end matters: nothing was
  // written.  The transfer lives no longer than its entry, nor the entry
  // than the list: its end finds the entry by its id.
  entry(id)->transfer->set_events({nullptr, [this, id](FirstTransfer::Ending, const std::string&) {
                                     first_transfer_ended(id);
                                   }});
  return id;
}

bool DownloadList::place(Id id, const std::string& chosen) {
  Entry* e = entry(id);
  if (!e || !e->transfer || e->model || !e->pending) return false;
  const std::unique_ptr<gchar, decltype(&g_free)> folder(g_path_get_dirname(chosen.c_str()),
                                                         &g_free);
  const std::unique_ptr<gchar, decltype(&g_free)> chosen_name(g_path_get_basename(chosen.c_str()),
                                                              &g_free);
  const std::string fitting =
      shortened_name(chosen_name.get(), destination_name_limit(folder.get()));
  const std::unique_ptr<gchar, decltype(&g_free)> fitting_path(
      g_build_filename(folder.get(), fitting.c_str(), nullptr), &g_free);
  const std::string wanted = fitting == chosen_name.get() ? chosen : free_name(fitting_path.get());
  // The model is made with the settings of the moment the user answered.
  e->model = std::make_unique<Download>(m_settings);
  e->model->set_on_change([this, id] { changed(id); });
  // From here on the model drives the first transfer: it has it write the
  // part, stops it when it falls silent or the rest comes over connections
  // of its own, and cancels it with the download.  A destination in use by
  // another download goes to a free name beside it.
  Source source = std::move(*e->pending);
  e->pending.reset();
  const bool write = e->model->take_over(std::move(e->transfer), std::move(source), wanted);
  const std::string& destination = e->model->destination();
  // A part of the same file, left here by an earlier run, goes on.
  const Origin origin =
      !write && e->model->state() != Download::State::failed ? Origin::kept_part : Origin::new_file;
  const Renamed renamed = wanted != chosen        ? Renamed::shortened
                          : destination != chosen ? Renamed::in_use
                                                  : Renamed::no;
  if (m_observer) m_observer->added(id, origin, renamed);
  changed(id);
  return true;
}

void DownloadList::refuse(Id id) {
  Entry* e = entry(id);
  if (e && e->transfer && !e->model) e->transfer->cancel();  // nothing written
}

void DownloadList::cancel(Id id) {
  // The model cancels the first transfer with it, if it still runs.
  if (Entry* e = entry(id); e && e->model) e->model->cancel();
}

void DownloadList::resume(Id id) {
  if (Entry* e = entry(id); e && e->model) e->model->resume();
}

void DownloadList::start_over(Id id) {
  if (Entry* e = entry(id); e && e->model) e->model->start_over();
}

// Cancelled before a destination was chosen, or ended before the user
// answered: nothing was written, and the entry goes.  Once the model has
// taken the transfer over, its end is the model's.
void DownloadList::first_transfer_ended(Id id) {
  Entry* e = entry(id);
  if (!e || e->model) return;
  m_entries.erase(id);
}

int DownloadList::unfinished() const {
  return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& held) {
    return held.second->model && !ended(held.second->model->state());
  }));
}

void DownloadList::changed(Id id) {
  Entry* e = entry(id);
  if (!e || !e->model) return;
  note_listed(*e);
  if (m_observer) m_observer->changed(id);
}

bool DownloadList::own() {
  if (m_folder.empty()) return false;
  if (m_owner != Owner::unknown) return m_owner == Owner::this_run;
  // A folder that cannot be made or a lock file that cannot be opened leave
  // the record to this run: writing it will say what is wrong.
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

void DownloadList::continue_unfinished() {
  m_earlier_checked = true;
  // A start with nothing to continue finds no file, and reads nothing.
  if (m_folder.empty() || !g_file_test(record_path(m_folder).c_str(), G_FILE_TEST_EXISTS)) return;
  UnfinishedList earlier = own() ? load_unfinished(m_folder) : UnfinishedList{};
  if (earlier.set_aside) {
    const SetAside& aside = *earlier.set_aside;
    g_message("the list of unfinished downloads could not be read (%s); moved to %s",
              aside.reason.c_str(), aside.moved_to.c_str());
    if (m_observer) m_observer->set_aside(aside);
  }
  for (const UnfinishedDownload& listed : earlier.downloads) {
    // Nothing when the part has lost what it keeps, or when a download of
    // this run already writes to the same place.
    std::unique_ptr<Download> model = Download::from_part(listed.destination, m_settings);
    if (!model) continue;
    auto held = std::make_unique<Entry>();
    held->model = std::move(model);
    const Id id = insert(std::move(held));
    Entry* e = entry(id);
    e->model->set_on_change([this, id] { changed(id); });
    // A first transfer of that run may have left a second name for the
    // part's bytes beside it.
    remove_first_transfer_leftovers(e->model->destination());
    if (m_observer) m_observer->added(id, Origin::earlier_run, Renamed::no);
    changed(id);
    e->model->resume();
  }
  // Written even when nothing changed here, so that the downloads left out
  // leave the record too.
  if (m_write_due != 0) g_source_remove(m_write_due);
  m_write_due = 0;
  write_record();
}

// Notes whether the record names the download, and writes the whole record
// soon when that changed.  Changes that come together (several downloads
// stopping at once) are written once.
void DownloadList::note_listed(Entry& e) {
  if (!kept()) return;
  const bool listed = belongs_in_record(*e.model);
  if (listed == e.listed) return;
  e.listed = listed;
  if (m_write_due != 0) return;
  m_write_due = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* list = static_cast<DownloadList*>(data);
        list->m_write_due = 0;
        list->write_record();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DownloadList::write_record() {
  if (m_write_due != 0) g_source_remove(m_write_due);
  m_write_due = 0;
  std::vector<UnfinishedDownload> records;
  for (const auto& [id, e] : m_entries)
    if (e->listed) records.push_back({e->model->part(), e->model->destination()});
  if (!own() || m_written == records) return;
  if (records.empty()) {
    // Nothing to continue: no record at all, so that the next start has
    // nothing to read.
    const std::string path = record_path(m_folder);
    if (g_remove(path.c_str()) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        g_warning("cannot remove the list of unfinished downloads %s: %s", path.c_str(),
                  g_strerror(error));
        return;
      }
    }
  } else if (!save_unfinished(m_folder, records)) {
    // The downloads go on; only a later run will not know of them.  The
    // next change tries again.
    g_warning("cannot write the list of unfinished downloads in %s", m_folder.c_str());
    return;
  }
  m_written = std::move(records);
}

}  // namespace download
