// One download as the downloads window shows it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/web/range_bar.h"

namespace platform {

// File name and a button on the first line, then the progress bar, then a
// status line with bytes and speed, which wraps rather than being cut off.
// The button is 取消 (cancel) while the download runs (and while it waits
// to try again), 打开文件夹 (open folder) once it is saved, 继续 (resume)
// after a failure that trying again may mend.
//
// A row also tells what became of an address that did not give a file: it
// could not be opened (not_opened, with the reason), or it opened a web page
// (web_page, with buttons to open the address in the desktop's browser and to
// stop the page; page_left once the page has been stopped or replaced).
// A notice row tells something about the downloads as a whole, such as a
// list of unfinished downloads that could not be read.
class DownloadRow : public Gtk::Box {
 public:
  enum class State { running, saved, failed, cancelled, not_opened, web_page, page_left, notice };

  DownloadRow(const std::string& file_name, std::function<void()> on_cancel);

  // `total` is 0 when the server did not say how long the file is; the bar
  // then pulses.
  void show_progress(std::uint64_t received, std::uint64_t total, double bytes_per_second);
  void show_saved(const std::string& path);
  void show_failed(const std::string& reason);
  void show_cancelled();
  // The transfer broke and attempt `attempt` of `attempts` starts in
  // `seconds`; the row counts as running and keeps the amount received.
  void show_retrying(const std::string& reason, int attempt, int attempts, int seconds);
  // A line shown before the progress from now on ("started over", ...).
  void set_note(const std::string& note) { m_note = note; }
  const std::string& note() const { return m_note; }
  // What 继续 does; offer_resume() shows it on a failed row, and pressing it
  // makes the row run again.
  void set_on_resume(std::function<void()> on_resume) { m_on_resume = std::move(on_resume); }
  void offer_resume();
  // Shows 从头 (start over) on a failed row, which runs `start_over` and
  // makes the row run again.
  void offer_start_over(std::function<void()> start_over);
  // The download's link has expired and a fresh one is being asked for.
  void show_refreshing(std::uint64_t received, std::uint64_t total);
  // Draws the file's ranges in place of the plain bar, once its length is
  // known, and how many connections bring them (0: the first transfer).
  void show_ranges(std::uint64_t total, std::vector<RangeBar::Span> received,
                   std::vector<RangeBar::Span> in_flight, int connections);

  // For a row made for an address rather than a download.
  void show_not_opened(const std::string& reason);
  void show_web_page(std::function<void()> open_in_browser, std::function<void()> stop);
  void show_page_left(const std::string& why);
  // For a row that only tells `text`, with no bar and no button.
  void show_notice(const std::string& text);

  // For a row of a navigation that has had no answer yet: it runs, says
  // `text`, and 取消 calls `on_cancel` from now on.
  void show_connecting(const std::string& text);
  void set_on_cancel(std::function<void()> on_cancel) { m_on_cancel = std::move(on_cancel); }
  // Shows 重试 beside 取消 on a running row, until the next
  // show_connecting().
  void offer_retry(std::function<void()> retry);

  State state() const { return m_state; }
  bool retrying() const { return m_retrying; }
  std::string status_text() const { return m_status.get_text(); }

 private:
  void open_folder();

  State m_state = State::running;
  bool m_retrying = false;
  std::string m_path;
  std::string m_note;
  std::string m_amount;  // what the last progress said was received
  std::function<void()> m_on_cancel;
  std::function<void()> m_on_resume;
  std::function<void()> m_on_start_over;  // what the failed row's button runs, when set
  Gtk::Label m_name;
  Gtk::ProgressBar m_bar;
  RangeBar m_ranges;
  int m_connections = 0;
  Gtk::Label m_status;
  Gtk::Button m_button;
  Gtk::Box* m_line = nullptr;  // the name and the button
  Gtk::Button m_open_button;
  std::function<void()> m_on_stop;
  std::function<void()> m_on_retry;  // what 重试 runs; the open button then says 重试
};

}  // namespace platform
