#include "platform/web/downloads.h"

#include <glibmm/main.h>
#include <glibmm/miscutils.h>

#include <algorithm>
#include <filesystem>

#include "platform/download/destinations.h"
#include "platform/download/download.h"

namespace platform {
namespace {

using download::Download;

bool ended(const Download& model) {
  return model.state() == Download::State::saved || model.state() == Download::State::failed ||
         model.state() == Download::State::cancelled;
}

}  // namespace

// One download: WebKit's first transfer until the user has chosen where it
// goes, then the model, which takes the transfer over, and its row.
struct Downloads::Entry {
  std::unique_ptr<FirstTransfer> transfer;  // until the model takes it over
  download::Source source;                  // of the first answer
  std::unique_ptr<Download> model;          // once the user has chosen where it goes
  DownloadRow* row = nullptr;
  // What the record of unfinished downloads holds of it.
  std::optional<download::UnfinishedDownload> listed;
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
  // A change that was still to be written is written now; the downloads
  // that stop with the program stay in the record.
  if (m_unfinished_write.connected()) write_unfinished();
  // First transfers stop with their entries; the models keep their parts.
  m_entries.clear();
}

void Downloads::add(std::unique_ptr<FirstTransfer> transfer, const download::Source& source,
                    const std::string& suggested_name) {
  auto entry = std::make_unique<Entry>();
  Entry* e = entry.get();
  e->transfer = std::move(transfer);
  e->source = source;
  // The file came from the last navigation: it keeps the share page that
  // navigation's address was resolved from.
  if (e->source.share_page.empty() && !m_navigated.empty() &&
      (source.requested == m_navigated || source.url == m_navigated))
    e->source.share_page = m_navigated_share_page;
  // Until the model takes it over, only its end matters: nothing was written.
  e->transfer->set_events({nullptr, [this, e](FirstTransfer::Ending, const std::string&) {
                             first_transfer_ended(*e);
                           }});
  m_entries.push_back(std::move(entry));
  // A name longer than the folder takes is shortened before the dialog
  // shows it: the dialog would refuse it, and the part needs room beside it.
  const std::string proposed = download::shortened_name(
      suggested_name, download::destination_name_limit(downloads_folder()));
  // The answer may come after the entry has gone (the window closed while
  // the dialog was open); the entry is looked for again then.
  m_asker(m_parent(), proposed, [this, e](std::optional<std::string> path) {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [e](const auto& held) { return held.get() == e; });
    if (found == m_entries.end() || !e->transfer || e->model) return;
    if (path)
      start(*e, *path);
    else
      e->transfer->cancel();  // nothing written
  });
}

void Downloads::start(Entry& entry, const std::string& chosen) {
  Entry* e = &entry;
  // A name the user typed may leave no room for the files beside it (the
  // part, the first transfer's): it is shortened, to a name that nothing
  // uses yet, since the dialog's question about replacing a file was about
  // the longer name.
  const std::string chosen_name = Glib::path_get_basename(chosen);
  const std::string folder = Glib::path_get_dirname(chosen);
  const std::string fitting =
      download::shortened_name(chosen_name, download::destination_name_limit(folder));
  const std::string wanted =
      fitting == chosen_name ? chosen : download::free_name(Glib::build_filename(folder, fitting));
  // The model is made with the settings of the moment the user answered.
  e->model = std::make_unique<Download>(m_settings);
  e->model->set_on_change([this, e] { show_state(*e); });
  // A destination in use by another download goes to a free name beside it.
  const bool write = e->model->take_over(std::move(e->transfer), e->source, wanted);
  const std::string& destination = e->model->destination();
  DownloadRow* row = &add_row(*e);
  if (wanted != chosen)
    row->set_note("文件名太长，已缩短为 " + Glib::path_get_basename(destination));
  else if (destination != chosen)
    row->set_note("同名文件正在下载，另存为 " + Glib::path_get_basename(destination));
  // A part of the same file, left here by an earlier run, goes on.
  if (!write && e->model->state() != Download::State::failed) row->set_note("从上次中断处继续");
  m_question.watch(m_parent());
  show_state(*e);
}

DownloadRow& Downloads::add_row(Entry& entry) {
  Entry* e = &entry;
  // The model cancels the first transfer with it, if it still runs.
  auto* row = Gtk::make_managed<DownloadRow>(Glib::path_get_basename(e->model->destination()),
                                             [e] { e->model->cancel(); });
  row->set_on_resume([e] { e->model->resume(); });
  row->set_on_start_over([e] { e->model->start_over(); });
  e->row = row;
  m_window.add_row(*row);
  return *row;
}

// Cancelled before a destination was chosen, or ended before the user
// answered: nothing was written, and the entry goes.
void Downloads::first_transfer_ended(Entry& e) {
  m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                               [&e](const auto& held) { return held.get() == &e; }));
}

void Downloads::set_download_settings(const download::DownloadSettings& settings) {
  auto refresh_link = std::move(m_settings.refresh_link);
  m_settings = settings;
  if (!m_settings.refresh_link) m_settings.refresh_link = std::move(refresh_link);
}

void Downloads::set_link_query(std::function<std::string(std::string_view page)> query) {
  if (!query) {
    m_settings.refresh_link = nullptr;
    return;
  }
  m_settings.refresh_link = [query = std::move(query)](const std::string& share_page,
                                                       std::function<void(std::string)> answer) {
    return std::make_unique<platform::FetchRequest>(query(share_page), std::move(answer));
  };
}

void Downloads::note_navigation(const std::string& address, const std::string& share_page) {
  m_navigated = address;
  m_navigated_share_page = share_page;
}

int Downloads::unfinished() const {
  return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) {
    return e->model && !ended(*e->model);
  }));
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

std::unique_ptr<NavigationRow> Downloads::watch_navigation(const std::string& address,
                                                           NavigationRow::Actions actions) {
  DownloadRow* taken_over = std::exchange(m_retried_row, nullptr);
  if (m_retried_address != address) taken_over = nullptr;
  const std::string share_page = address == m_navigated ? m_navigated_share_page : std::string();
  auto retry = [this, address, share_page](DownloadRow& row) {
    // Until the next navigation takes the row, its 取消 only ends it.
    row.set_on_cancel([&row] { row.show_cancelled(); });
    m_retried_row = &row;
    m_retried_address = address;
    if (m_navigate) m_navigate(address, share_page);
  };
  return std::make_unique<PendingNavigation>(m_window, address, m_navigation_timing,
                                             std::move(actions), std::move(retry), taken_over);
}

void Downloads::keep_unfinished_in(const std::string& folder) {
  m_unfinished.keep_in(folder);
  m_question.set_continued_at_next_start(m_unfinished.kept());
}

void Downloads::continue_unfinished() {
  download::UnfinishedList earlier = m_unfinished.load();
  if (earlier.set_aside) {
    const download::SetAside& aside = *earlier.set_aside;
    g_message("the list of unfinished downloads could not be read (%s); moved to %s",
              aside.reason.c_str(), aside.moved_to.c_str());
    auto* row = Gtk::make_managed<DownloadRow>("未完成的下载", nullptr);
    row->show_notice(aside.moved_to.empty()
                         ? "上次未完成的下载的列表无法读取，这些下载不会自动继续。"
                         : "上次未完成的下载的列表无法读取，这些下载不会自动继续。列表已另存为 " +
                               aside.moved_to);
    m_window.add_row(*row);
  }
  for (const download::UnfinishedDownload& listed : earlier.downloads) {
    // Nothing when the part has lost what it keeps, or when a download of
    // this run already writes to the same place.
    std::unique_ptr<Download> model = Download::from_part(listed.destination, m_settings);
    if (!model) continue;
    auto entry = std::make_unique<Entry>();
    Entry* e = entry.get();
    e->model = std::move(model);
    e->source = e->model->source();
    m_entries.push_back(std::move(entry));
    e->model->set_on_change([this, e] { show_state(*e); });
    // A first transfer of that run may have left a second name for the
    // part's bytes beside it.
    remove_first_transfer_leftovers(e->model->destination());
    add_row(*e).set_note("上次未完成，继续下载");
    e->model->resume();
  }
  if (unfinished() > 0) m_question.watch(m_parent());
  // Written even when nothing changed here, so that the downloads left out
  // leave the record too.
  m_unfinished_write.disconnect();
  write_unfinished();
}

// Notes the download's record, and writes the whole record soon when it
// changed.  Changes that come together (several downloads stopping at once)
// are written once.
void Downloads::note_unfinished(Entry& e) {
  if (!m_unfinished.kept()) return;
  std::optional<download::UnfinishedDownload> record = UnfinishedDownloads::record_of(*e.model);
  if (record == e.listed) return;
  e.listed = std::move(record);
  if (m_unfinished_write.connected()) return;
  m_unfinished_write = Glib::signal_idle().connect([this] {
    write_unfinished();
    return false;
  });
}

void Downloads::write_unfinished() {
  m_unfinished_write.disconnect();
  std::vector<download::UnfinishedDownload> records;
  for (const auto& e : m_entries)
    if (e->listed) records.push_back(*e->listed);
  m_unfinished.write(records);
  // Another run may hold the list: then closing this one does not keep its
  // downloads for the next start.
  m_question.set_continued_at_next_start(m_unfinished.kept());
}

void Downloads::update_busy() { m_desktop.set_busy(unfinished() > 0); }

// The row draws the model: called at every change of state, and for
// progress a few times a second.
void Downloads::show_state(Entry& e) {
  update_busy();
  note_unfinished(e);
  if (!e.row) return;
  const Download::Snapshot now = e.model->snapshot();
  const DownloadRow::Shown shown = e.row->show(now);
  if (shown.new_state && now.state == Download::State::saved)
    m_desktop.tell_ended(now.destination, true, {});
  if (shown.new_state && now.state == Download::State::failed)
    m_desktop.tell_ended(now.destination, false, now.reason);
  if (shown.new_size) m_window.fit_rows();
}

}  // namespace platform
