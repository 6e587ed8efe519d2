#include "platform/web/save_dialog.h"

#include <giomm/file.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

std::string downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      folder && std::string_view(folder) != g_get_home_dir())
    return folder;
  const std::filesystem::path fallback = std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code error;
  return std::filesystem::is_directory(fallback, error) ? fallback.string() : g_get_home_dir();
}

void prepare_save_dialog() {
  // No folder is set: reading one would start an asynchronous load that
  // dropping the dialog cancels, and GTK 4.8 never frees the error of a
  // cancelled load.
  Gtk::FileChooserNative::create("保存文件", Gtk::FileChooser::Action::SAVE, "保存", "取消");
}

SaveDialogs::~SaveDialogs() {
  for (const auto& dialog : m_open) dialog->hide();
}

void SaveDialogs::ask(Gtk::Window* parent, const std::string& file_name, DestinationAnswer answer) {
  auto dialog =
      Gtk::FileChooserNative::create("保存文件", Gtk::FileChooser::Action::SAVE, "保存", "取消");
  if (parent) dialog->set_transient_for(*parent);
  dialog->set_modal(true);
  dialog->set_current_folder(Gio::File::create_for_path(downloads_folder()));
  dialog->set_current_name(file_name);
  m_open.push_back(dialog);
  Gtk::FileChooserNative* raw = dialog.get();
  dialog->signal_response().connect([this, raw, answer](int response) {
    std::optional<std::string> path;
    if (response == static_cast<int>(Gtk::ResponseType::ACCEPT) && raw->get_file())
      path = raw->get_file()->get_path();
    // Dropping our reference last, after the answer: the dialog is done.
    auto keep =
        std::find_if(m_open.begin(), m_open.end(), [raw](const auto& d) { return d.get() == raw; });
    Glib::RefPtr<Gtk::FileChooserNative> self = *keep;
    m_open.erase(keep);
    answer(path);
  });
  dialog->show();
}

}  // namespace platform
