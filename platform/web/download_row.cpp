/*
 * Builds and updates one row of the downloads window: a name line with a main button, a plain
 * progress bar or a range bar, and a wrapping status label. The row's State decides what the main
 * button does and which show_ calls still take effect. Progress, retry, refresh and connecting
 * calls return at once unless the row is running, while the final calls set the state themselves.
 * m_amount keeps the last amount text so that retry and refresh messages can repeat it.
 */
#include "platform/web/download_row.h"

#include <giomm/file.h>
#include <gtkmm/window.h>

#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

// What a row says while its download asks the resolver for a fresh link.
constexpr char refreshing_text[] = "链接已过期，已重新获取";

// "3.0 MiB / 200.0 MiB" as "3.0 / 200.0 MiB": the unit once where both
// share it, so that the line stays short at large text sizes.
std::string amount_of(std::uint64_t received, std::uint64_t total) {
  std::string have = format_size(received);
  if (total == 0) return have;
  const std::string whole = format_size(total);
  // The unit is what follows the number's last digit, space included.
  const std::string unit = whole.substr(whole.find_last_of("0123456789") + 1);
  // The received amount must be longer than the unit, so that a number remains. An amount in
  // another unit than the total's does not end with it and keeps its own unit.
  if (!unit.empty() && have.size() > unit.size() && have.ends_with(unit))
    have.resize(have.size() - unit.size());
  return have + " / " + whole;
}

}  // namespace

DownloadRow::DownloadRow(const std::string& file_name, std::function<void()> on_cancel)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), m_on_cancel(std::move(on_cancel)) {
  set_margin(8);
  m_name.set_text(file_name);
  m_name.set_xalign(0.0f);
  m_name.set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  m_name.add_css_class("heading");
  m_name.set_hexpand(true);
  // The status line wraps: a reason or a path is read whole, never cut.
  m_status.set_xalign(0.0f);
  m_status.set_wrap(true);
  m_status.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  m_status.add_css_class("dim-label");
  m_status.set_text("正在连接…");
  m_bar.set_pulse_step(0.1);
  m_button.set_label("取消");
  m_button.set_halign(Gtk::Align::END);
  // One button serves every state, and what a click does depends on m_state; in any other state a
  // click does nothing.
  m_button.signal_clicked().connect([this] {
    if (m_state == State::running && m_on_cancel) {
      m_on_cancel();
    } else if (m_state == State::saved) {
      open_folder();
    } else if (m_state == State::web_page && m_on_stop) {
      m_on_stop();
    } else if (m_state == State::failed && (m_on_start_over || m_on_resume)) {
      // The row is set running before the callback, so the show_ calls it causes pass their
      // running guards.
      m_state = State::running;
      m_button.set_label("取消");
      m_status.set_text("正在连接…");
      // exchange clears the start-over callback, so a later failure offers it only if
      // offer_start_over is called again; the resume callback stays set.
      if (auto start_over = std::exchange(m_on_start_over, nullptr))
        start_over();
      else
        m_on_resume();
    }
  });

  // The box is managed by the row; m_line keeps a pointer for the retry button's insertion and for
  // show_web_page, which takes m_button out of it.
  auto* line = m_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  line->append(m_name);
  line->append(m_button);
  append(*line);
  append(m_bar);
  append(m_ranges);
  // The range bar stays hidden until show_ranges gets a known length.
  m_ranges.set_visible(false);
  append(m_status);
}

void DownloadRow::show_progress(std::uint64_t received, std::uint64_t total,
                                double bytes_per_second) {
  // Progress on a row that no longer runs is ignored, so a late update cannot overwrite a saved or
  // failed status.
  if (m_state != State::running) return;
  m_retrying = false;
  m_amount = amount_of(received, total);
  if (total > 0)
    m_bar.set_fraction(std::min(1.0, static_cast<double>(received) / static_cast<double>(total)));
  else
    m_bar.pulse();
  // A note takes a line of its own above the amount.
  std::string text = m_note.empty() ? m_amount : m_note + "\n" + m_amount;
  if (bytes_per_second > 0)
    text += "，" + format_size(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
  // The connection count is the one from the last show_ranges; a single connection is not
  // mentioned.
  if (m_connections > 1) text += "，" + std::to_string(m_connections) + " 个连接";
  m_status.set_text(text);
}

void DownloadRow::show_saved(const std::string& path) {
  m_state = State::saved;
  m_retrying = false;
  m_path = path;
  m_bar.set_fraction(1.0);
  m_status.set_text("已保存到 " + path);
  m_status.set_tooltip_text(path);
  m_button.set_label("打开文件夹");
}

void DownloadRow::show_failed(const std::string& reason) {
  m_state = State::failed;
  m_retrying = false;
  m_bar.set_fraction(0.0);
  m_status.set_text("下载失败：" + reason);
  // The button stays hidden until offer_resume or offer_start_over shows it again.
  m_button.set_visible(false);
}

void DownloadRow::show_retrying(const std::string& reason, int attempt, int attempts, int seconds) {
  if (m_state != State::running) return;
  // Progress, saved, failed, refreshing and connecting clear this flag again.
  m_retrying = true;
  // What happens next on the first line, why on the second.
  m_status.set_text(std::to_string(seconds) + " 秒后重试（第 " + std::to_string(attempt) + "/" +
                    std::to_string(attempts) + " 次）" +
                    (m_amount.empty() ? "" : "，已收到 " + m_amount) + "\n" +
                    (reason.empty() ? std::string("连接中断") : reason));
}

void DownloadRow::offer_resume() {
  // Needs set_on_resume first; without it the button stays hidden.
  if (m_state != State::failed || !m_on_resume) return;
  m_button.set_label("继续");
  m_button.set_visible(true);
}

void DownloadRow::offer_start_over(std::function<void()> start_over) {
  if (m_state != State::failed) return;
  m_on_start_over = std::move(start_over);
  m_button.set_label("从头");
  m_button.set_visible(true);
}

void DownloadRow::show_refreshing(std::uint64_t received, std::uint64_t total) {
  if (m_state != State::running) return;
  m_retrying = false;
  // A zero received keeps the amount from earlier progress rather than replacing it.
  if (received > 0) m_amount = amount_of(received, total);
  m_status.set_text(m_amount.empty() ? std::string(refreshing_text)
                                     : std::string(refreshing_text) + "\n已收到 " + m_amount);
}

void DownloadRow::show_cancelled() {
  m_state = State::cancelled;
  m_bar.set_fraction(0.0);
  m_status.set_text("已取消");
  m_button.set_visible(false);
}

void DownloadRow::show_not_opened(const std::string& reason) {
  m_state = State::not_opened;
  m_bar.set_visible(false);
  m_status.set_text("无法打开：" + reason);
  m_button.set_visible(false);
}

void DownloadRow::show_notice(const std::string& text) {
  m_state = State::notice;
  m_bar.set_visible(false);
  m_status.set_text(text);
  m_button.set_visible(false);
}

void DownloadRow::show_connecting(const std::string& text) {
  if (m_state != State::running) return;
  m_retrying = false;
  // Nothing is received yet: a bar would stand still at its start.
  m_bar.set_visible(false);
  m_status.set_text(text);
  // Hides the retry button, but only if one was offered.
  if (m_on_retry) m_open_button.set_visible(false);
}

void DownloadRow::offer_retry(std::function<void()> retry) {
  if (m_state != State::running) return;
  // The label, handler and place in the line are set up once; later calls only replace the
  // callback.
  if (!m_on_retry) {
    m_open_button.set_label("重试");
    m_open_button.signal_clicked().connect([this] {
      if (m_state != State::running || !m_on_retry) return;
      // The retry may hand the row to another owner: a copy is called.
      const auto retry = m_on_retry;
      retry();
    });
    m_line->insert_child_after(m_open_button, m_name);
  }
  m_on_retry = std::move(retry);
  m_open_button.set_visible(true);
}

void DownloadRow::show_web_page(std::function<void()> open_in_browser, std::function<void()> stop) {
  m_state = State::web_page;
  m_on_stop = std::move(stop);
  m_bar.set_visible(false);
  // The address takes the first line, the two buttons a line below the text.
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  // m_button moves from the name line to the new button line, beside the open button.
  m_line->remove(m_button);
  m_open_button.set_label("在浏览器中打开");
  m_open_button.signal_clicked().connect(std::move(open_in_browser));
  m_open_button.set_hexpand(true);
  m_open_button.set_halign(Gtk::Align::END);
  buttons->append(m_open_button);
  buttons->append(m_button);
  append(*buttons);
  m_button.set_label("停止网页");
  m_status.set_text("这个地址打开的是网页，不是文件。网页稍后开始的下载会另起一行。");
}

void DownloadRow::show_page_left(const std::string& why) {
  // Only a web page row can be left. The stop callback is dropped so the main button no longer
  // reaches the page.
  if (m_state != State::web_page) return;
  m_state = State::page_left;
  m_on_stop = nullptr;
  m_status.set_text(why);
  m_button.set_visible(false);
}

void DownloadRow::open_folder() {
  // Opens the saved file's parent folder; a path with no parent opens nothing.
  const auto folder = Gio::File::create_for_path(m_path)->get_parent();
  if (!folder) return;
  auto* window = dynamic_cast<Gtk::Window*>(get_root());
  // When the row's root is not a window, the URI is shown with no parent.
  gtk_show_uri(window ? window->gobj() : nullptr, folder->get_uri().c_str(), GDK_CURRENT_TIME);
}

void DownloadRow::show_ranges(std::uint64_t total, std::vector<RangeBar::Span> received,
                              std::vector<RangeBar::Span> in_flight, int connections) {
  m_connections = connections;
  // The connection count is stored even when the ranges are not drawn, which needs a running row
  // and a known length; once drawn, they take the plain bar's place.
  if (m_state != State::running || total == 0) return;
  m_ranges.set_ranges(total, std::move(received), std::move(in_flight));
  m_bar.set_visible(false);
  m_ranges.set_visible(true);
}

}  // namespace platform
