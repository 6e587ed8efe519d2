// One download as the downloads window shows it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// File name, progress bar, bytes and speed, and a button: 取消 (cancel)
// while the download runs, 打开文件夹 (open folder) once it is saved.
class DownloadRow : public Gtk::Box {
 public:
  enum class State { running, saved, failed, cancelled };

  DownloadRow(const std::string& file_name, std::function<void()> on_cancel);

  // `total` is 0 when the server did not say how long the file is; the bar
  // then pulses.
  void show_progress(std::uint64_t received, std::uint64_t total, double bytes_per_second);
  void show_saved(const std::string& path);
  void show_failed(const std::string& reason);
  void show_cancelled();

  State state() const { return m_state; }
  std::string status_text() const { return m_status.get_text(); }

 private:
  void open_folder();

  State m_state = State::running;
  std::string m_path;
  std::function<void()> m_on_cancel;
  Gtk::Label m_name;
  Gtk::ProgressBar m_bar;
  Gtk::Label m_status;
  Gtk::Button m_button;
};

}  // namespace platform
