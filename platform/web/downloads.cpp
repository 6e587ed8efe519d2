#include "platform/web/downloads.h"

#include <glibmm/miscutils.h>

#include "platform/download/destinations.h"

namespace platform {

using download::DownloadList;

Downloads::Downloads(DownloadList& list, std::function<Gtk::Window*()> parent)
    : m_list(list),
      m_parent(parent),
      m_question([this] { return unfinished(); }),
      m_desktop(parent,
                [this] {
                  return m_window.is_active() ||
                         (m_question.dialog() && m_question.dialog()->is_active());
                }),
      m_window(parent),
      m_navigation_rows(m_window, parent) {
  // The save dialogs are this object's: an answer never comes once it has
  // gone (see ~SaveDialogs).
  m_asker = [this](Gtk::Window* window, const std::string& name, DestinationAnswer answer) {
    m_save_dialogs.ask(window, name, std::move(answer));
  };
  m_question.set_continued_at_next_start(m_list.kept());
  m_list.set_observer(this);
}

Downloads::~Downloads() { m_list.set_observer(nullptr); }

void Downloads::download_started(std::unique_ptr<download::FirstTransfer> transfer,
                                 download::Source source, const std::string& suggested_name) {
  const DownloadList::Id id = m_list.add(std::move(transfer), std::move(source));
  // A name longer than the folder takes is shortened before the dialog
  // shows it: the dialog would refuse it, and the part needs room beside it.
  const std::string proposed = download::shortened_name(
      suggested_name, download::destination_name_limit(downloads_folder()));
  // The answer may come after the download has gone (its first transfer
  // ended while the dialog was open): the list then finds no such id.
  m_asker(m_parent(), proposed, [this, id](std::optional<std::string> path) {
    if (path)
      m_list.place(id, *path);
    else
      m_list.refuse(id);
  });
}

void Downloads::added(DownloadList::Id id, DownloadList::Origin origin,
                      DownloadList::Renamed renamed) {
  const download::Download* model = m_list.find(id);
  if (!model) return;
  auto* row = Gtk::make_managed<DownloadRow>(Glib::path_get_basename(model->destination()),
                                             [this, id] { m_list.cancel(id); });
  row->set_on_resume([this, id] { m_list.resume(id); });
  m_shown[id] = {row, {}};
  m_window.add_row(*row);
  const std::string name = Glib::path_get_basename(model->destination());
  if (renamed == DownloadList::Renamed::shortened)
    row->set_note("文件名太长，已缩短为 " + name);
  else if (renamed == DownloadList::Renamed::in_use)
    row->set_note("同名文件正在下载，另存为 " + name);
  if (origin == DownloadList::Origin::kept_part)
    row->set_note("从上次中断处继续");
  else if (origin == DownloadList::Origin::earlier_run)
    row->set_note("上次未完成，继续下载");
  watch_closing();
}

void Downloads::watch_closing() {
  // Another run may hold the list: then closing this one does not keep its
  // downloads for the next start.
  m_question.set_continued_at_next_start(m_list.kept());
  m_question.watch(m_parent());
}

void Downloads::changed(DownloadList::Id id) {
  m_desktop.set_busy(unfinished() > 0);
  m_question.set_continued_at_next_start(m_list.kept());
  const auto shown = m_shown.find(id);
  const download::Download* model = m_list.find(id);
  if (shown == m_shown.end() || !model) return;
  const download::Download::Snapshot now = model->snapshot();
  const Drawing drawing = draw_download(*shown->second.row, now, shown->second.drawn,
                                        [this, id] { m_list.start_over(id); });
  if (drawing.state_changed) {
    if (now.state == download::Download::State::saved)
      m_desktop.tell_ended(now.destination, true, {});
    else if (now.state == download::Download::State::failed)
      m_desktop.tell_ended(now.destination, false, now.reason);
  }
  // The window makes room for a row that grew.
  if (drawing.taller) m_window.fit_rows();
}

void Downloads::set_aside(const download::SetAside& aside) {
  auto* row = Gtk::make_managed<DownloadRow>("未完成的下载", nullptr);
  row->show_notice(aside.moved_to.empty()
                       ? "上次未完成的下载的列表无法读取，这些下载不会自动继续。"
                       : "上次未完成的下载的列表无法读取，这些下载不会自动继续。列表已另存为 " +
                             aside.moved_to);
  m_window.add_row(*row);
}

std::vector<const DownloadRow*> Downloads::rows() const {
  std::vector<const DownloadRow*> rows;
  for (const Gtk::Widget* child = m_window.first_row(); child; child = child->get_next_sibling())
    if (const auto* row = dynamic_cast<const DownloadRow*>(child)) rows.push_back(row);
  return rows;
}

void Downloads::navigation_failed(const std::string& address, const std::string& reason) {
  m_navigation_rows.not_opened(address, reason);
}

void Downloads::page_opened(const std::string& address, std::function<void()> stop) {
  m_navigation_rows.page_opened(address, std::move(stop));
}

void Downloads::page_left(const std::string& why) { m_navigation_rows.page_left(why); }

std::unique_ptr<NavigationRow> Downloads::watch_navigation(const std::string& address,
                                                           NavigationRow::Actions actions) {
  return m_navigation_rows.watch(address, m_list.share_page_of(address), std::move(actions));
}

}  // namespace platform
