#include "platform/web/downloads.h"

#include <glibmm/main.h>
#include <glibmm/miscutils.h>

#include <algorithm>
#include <filesystem>

#include "platform/download/download_job.h"

namespace platform {
namespace {

using download::DownloadJob;

bool ended(const DownloadJob& job) {
  return job.state() == DownloadJob::State::saved || job.state() == DownloadJob::State::failed ||
         job.state() == DownloadJob::State::cancelled;
}

// The first name "NAME (1).EXT", "NAME (2).EXT", ... beside `path` for
// which `taken` does not hold, as browsers name a second copy.
std::string free_name(const std::string& path,
                      const std::function<bool(const std::string&)>& taken) {
  const std::filesystem::path original(path);
  const std::string stem = original.stem().string();
  const std::string extension = original.extension().string();
  for (int n = 1;; ++n) {
    const std::string candidate =
        (original.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension)).string();
    std::error_code error;
    if (!taken(candidate) && !std::filesystem::exists(candidate, error) &&
        !std::filesystem::exists(download::part_path(candidate), error))
      return candidate;
  }
}

}  // namespace

// One download: WebKit's first transfer until it ends, the job that owns
// the part from the moment a destination is chosen, and its row.
struct Downloads::Entry {
  std::unique_ptr<FirstTransfer> transfer;  // while WebKit's part runs
  download::Source source;
  std::unique_ptr<DownloadJob> job;  // once the destination is chosen
  DownloadRow* row = nullptr;
  gint64 started_us = 0;
  std::uint64_t size_at_start = 0;  // of the part, when the current phase began
  gint64 last_data_us = 0;          // when the first transfer last received something
  bool stalled = false;             // the first transfer was stopped as silent
  bool part_known = false;          // the first transfer has written into the part
  sigc::connection stall_check;

  ~Entry() { stall_check.disconnect(); }
};

Downloads::Downloads(std::function<Gtk::Window*()> parent)
    : m_parent(parent),
      m_question([this] { return unfinished(); }),
      m_desktop(parent,
                [this] {
                  return m_window.is_active() ||
                         (m_question.dialog() && m_question.dialog()->is_active());
                }),
      m_window(parent) {
  m_asker = [this](Gtk::Window* window, const std::string& name, DestinationAnswer answer) {
    m_save_dialogs.ask(window, name, std::move(answer));
  };
}

Downloads::~Downloads() {
  // First transfers stop with their entries, jobs keep their parts.
  m_entries.clear();
}

void Downloads::add(std::unique_ptr<FirstTransfer> transfer, const download::Source& source,
                    const std::string& suggested_name) {
  auto entry = std::make_unique<Entry>();
  Entry* e = entry.get();
  e->transfer = std::move(transfer);
  e->source = source;
  // libcurl counts a stall in whole seconds.
  e->source.stall_timeout = std::chrono::ceil<std::chrono::seconds>(m_stall_timeout);
  e->transfer->set_events(
      {[this, e](std::uint64_t written) {
         e->last_data_us = g_get_monotonic_time();
         if (!e->row) return;
         // The first bytes tell that the part exists: the file's validator
         // is kept with it from now on.
         if (!e->part_known) {
           e->part_known = true;
           e->job->part_created();
         }
         const double seconds = static_cast<double>(g_get_monotonic_time() - e->started_us) / 1e6;
         e->row->show_progress(written, e->source.validator.length,
                               seconds > 0.2 ? static_cast<double>(written) / seconds : 0.0);
       },
       [this, e](FirstTransfer::Ending ending, const std::string& reason) {
         first_transfer_ended(*e, ending, reason);
       }});
  m_entries.push_back(std::move(entry));
  // The answer may come after the entry has gone (the window closed while
  // the dialog was open); the entry is looked for again then.
  m_asker(m_parent(), suggested_name, [this, e](std::optional<std::string> path) {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [e](const auto& held) { return held.get() == e; });
    if (found == m_entries.end() || !e->transfer || e->job) return;
    if (path)
      start(*e, *path);
    else
      e->transfer->cancel();  // nothing written
  });
}

bool Downloads::in_use(const std::string& destination) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& e) {
    return e->job && !ended(*e->job) && e->job->destination() == destination;
  });
}

void Downloads::start(Entry& entry, const std::string& chosen) {
  Entry* e = &entry;
  // A destination belongs to one download at a time: a second download to
  // a name in use goes beside it, as browsers name a second copy.
  const std::string destination =
      in_use(chosen) ? free_name(chosen, [this](const std::string& p) { return in_use(p); })
                     : chosen;
  e->started_us = g_get_monotonic_time();
  e->job = std::make_unique<DownloadJob>(destination, e->source, m_retry_policy);
  auto* row = Gtk::make_managed<DownloadRow>(Glib::path_get_basename(destination), [e] {
    // Before the first transfer ends, stopping it is WebKit's to do; its
    // end then cancels the job, which removes the part.
    if (e->transfer)
      e->transfer->cancel();
    else
      e->job->cancel();
  });
  row->set_on_resume([e] { e->job->resume(); });
  if (destination != chosen)
    row->set_note("同名文件正在下载，另存为 " + Glib::path_get_basename(destination));
  e->row = row;
  m_window.add_row(*row);
  e->job->set_observer([this, e] { show_state(*e); });

  // A part of the same file, left here by an earlier run, is continued
  // instead of fetched again.
  const std::string part = e->job->part();
  const auto kept = download::load_validator(part);
  const auto size = download::file_size(part);
  if (kept && size && *size > 0 && kept->same_file(e->source.validator)) {
    e->transfer->stop();
    row->set_note("从上次中断处继续");
    e->job->resume();
  } else {
    e->transfer->write_to(destination, part);
    e->last_data_us = g_get_monotonic_time();
    const auto every = std::clamp(m_stall_timeout / 4, std::chrono::milliseconds(50),
                                  std::chrono::milliseconds(5000));
    e->stall_check = Glib::signal_timeout().connect(
        [this, e] {
          check_stall(*e);
          return e->transfer != nullptr && !e->stalled;
        },
        static_cast<unsigned>(every.count()));
  }
  m_question.watch(m_parent());
  update_busy();
}

// WebKit waits for a silent server for ever; after the stall timeout its
// transfer is stopped and counts as broken, and the rest is asked for.
void Downloads::check_stall(Entry& e) {
  if (!e.transfer || e.stalled) return;
  const auto silent = std::chrono::microseconds(g_get_monotonic_time() - e.last_data_us);
  if (silent < m_stall_timeout) return;
  e.stalled = true;
  e.transfer->stop();
}

void Downloads::first_transfer_ended(Entry& e, FirstTransfer::Ending ending,
                                     const std::string& reason) {
  e.stall_check.disconnect();
  // WebKit writes nothing more: the transfer goes, and with it the need for
  // the engine.
  std::unique_ptr<FirstTransfer> gone = std::move(e.transfer);
  if (!e.job) {
    // Cancelled before a destination was chosen, or ended before the user
    // answered: nothing was written.
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [&e](const auto& held) { return held.get() == &e; }));
    return;
  }
  switch (ending) {
    case FirstTransfer::Ending::whole:
      e.job->first_transfer_ended(true);
      break;
    case FirstTransfer::Ending::broken:
      e.job->first_transfer_ended(false, reason);
      break;
    case FirstTransfer::Ending::stopped:
      // Stopped because it was silent; otherwise because a kept part goes
      // on instead, which the job already does.
      if (e.stalled) e.job->first_transfer_ended(false, "连接超时");
      break;
    case FirstTransfer::Ending::cancelled:
      e.job->cancel();
      break;
  }
}

int Downloads::unfinished() const {
  return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                        [](const auto& e) { return e->job && !ended(*e->job); }));
}

std::vector<const DownloadRow*> Downloads::rows() const {
  std::vector<const DownloadRow*> rows;
  for (const Gtk::Widget* child = m_window.first_row(); child; child = child->get_next_sibling())
    if (const auto* row = dynamic_cast<const DownloadRow*>(child)) rows.push_back(row);
  return rows;
}

void Downloads::show_not_opened(const std::string& address, const std::string& reason) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_not_opened(reason);
  m_window.add_row(*row);
}

std::function<void(const std::string& why)> Downloads::show_web_page(const std::string& address,
                                                                     std::function<void()> stop) {
  auto* row = Gtk::make_managed<DownloadRow>(address, nullptr);
  row->show_web_page(
      [this, address] {
        Gtk::Window* parent = m_parent();
        gtk_show_uri(parent ? parent->gobj() : nullptr, address.c_str(), GDK_CURRENT_TIME);
      },
      std::move(stop));
  m_window.add_row(*row);
  // The row lives as long as the window, which outlives every engine.
  return [row](const std::string& why) { row->show_page_left(why); };
}

void Downloads::update_busy() { m_desktop.set_busy(unfinished() > 0); }

void Downloads::show_state(Entry& t) {
  update_busy();
  if (!t.row) return;
  const DownloadJob& job = *t.job;
  switch (job.state()) {
    case DownloadJob::State::receiving:
      break;
    case DownloadJob::State::waiting: {
      const auto wait = job.policy().delay(job.attempt());
      t.row->show_retrying(job.reason(), job.attempt(), job.policy().attempts,
                           static_cast<int>((wait.count() + 999) / 1000));
      t.size_at_start = job.size();
      t.started_us = 0;
      break;
    }
    case DownloadJob::State::continuing: {
      if (job.started_over()) t.row->set_note("服务器不支持续传，已从头重新下载");
      const gint64 now = g_get_monotonic_time();
      if (t.started_us == 0 || job.size() < t.size_at_start) {
        t.started_us = now;
        t.size_at_start = job.size();
      }
      const double seconds = static_cast<double>(now - t.started_us) / 1e6;
      t.row->show_progress(
          job.size(), job.total(),
          seconds > 0.2 ? static_cast<double>(job.size() - t.size_at_start) / seconds : 0.0);
      break;
    }
    case DownloadJob::State::saved:
      t.row->show_saved(job.destination());
      m_desktop.tell_ended(job.destination(), true, {});
      break;
    case DownloadJob::State::failed:
      t.row->show_failed(job.reason());
      if (job.resumable()) t.row->offer_resume();
      m_desktop.tell_ended(job.destination(), false, job.reason());
      break;
    case DownloadJob::State::cancelled:
      t.row->show_cancelled();
      break;
  }
}

}  // namespace platform
