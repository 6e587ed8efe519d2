#include "platform/web/pending_navigation.h"

#include <glib.h>
#include <glibmm/main.h>

#include <utility>

#include "platform/download/failure_reason.h"
#include "platform/web/download_row.h"
#include "platform/web/downloads_window.h"

namespace platform {
namespace {

std::string host_of(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  const char* host = g_uri_get_host(uri);
  std::string result = host ? host : "";
  g_uri_unref(uri);
  return result;
}

}  // namespace

PendingNavigation::PendingNavigation(DownloadsWindow& window, std::string address,
                                     NavigationTiming timing, Actions actions,
                                     std::function<void(DownloadRow& row)> retry,
                                     DownloadRow* taken_over)
    : m_window(window),
      m_address(std::move(address)),
      m_host(host_of(m_address)),
      m_timing(timing),
      m_actions(std::move(actions)),
      m_retry(std::move(retry)),
      m_row(taken_over) {
  if (m_row) {
    // The user asked for this navigation from the row: it tells at once.
    attach_row();
  } else {
    m_show = Glib::signal_timeout().connect(
        [this] {
          show_row();
          return false;
        },
        static_cast<unsigned>(m_timing.show_after.count()));
  }
  start_silence_wait(m_timing.silent_after);
}

PendingNavigation::~PendingNavigation() {
  m_show.disconnect();
  m_silence.disconnect();
  m_alive.reset();
  // The answer came (a download, a page, a failure's row of its own): this
  // row has nothing more to say.
  if (m_row && !m_kept) m_window.remove_row(*m_row);
}

void PendingNavigation::show_row() {
  m_show.disconnect();
  if (m_row) return;
  m_row = Gtk::make_managed<DownloadRow>(m_address, nullptr);
  attach_row();
  m_window.add_row(*m_row);
}

void PendingNavigation::attach_row() {
  m_row->set_on_cancel([this] {
    m_kept = true;
    m_show.disconnect();
    m_silence.disconnect();
    m_row->show_cancelled();
    // Stopping the navigation lets go of this object: the call comes last.
    const auto cancel = m_actions.cancel;
    if (cancel) cancel();
  });
  m_row->show_connecting(download::connecting_text(m_host));
  if (m_actions.probe)
    m_actions.probe([this, alive = std::weak_ptr<bool>(m_alive)](long status) {
      // A busy host's countdown is not overwritten by the probe's answer.
      if (alive.expired() || m_row->retrying()) return;
      m_answered = true;
      // An answer after the silence was declared changes what it says.
      if (m_silent)
        show_silent();
      else
        m_row->show_connecting(download::host_answered_text(status));
    });
}

void PendingNavigation::start_silence_wait(std::chrono::milliseconds wait) {
  m_silence.disconnect();
  m_silence = Glib::signal_timeout().connect(
      [this] {
        show_silent();
        return false;
      },
      static_cast<unsigned>(wait.count()));
}

void PendingNavigation::show_silent() {
  show_row();
  m_silent = true;
  const int seconds = static_cast<int>((m_timing.silent_after.count() + 999) / 1000);
  m_row->show_connecting(download::silent_host_failure(seconds, m_answered).reason);
  // The next navigation takes the row over; navigating lets go of this
  // object, which the button may outlive.
  m_row->offer_retry([this, alive = std::weak_ptr<bool>(m_alive), retry = m_retry, row = m_row] {
    if (!alive.expired()) m_kept = true;
    retry(*row);
  });
  m_window.fit_rows();
}

void PendingNavigation::show_waiting(const std::string& reason, int attempt, int attempts,
                                     int seconds) {
  show_row();
  m_silent = false;
  m_row->show_retrying(reason, attempt, attempts, seconds);
  m_window.fit_rows();
  // The next attempt connects again once the wait is over, and the host
  // has answered: silence counts from that attempt on.
  m_show = Glib::signal_timeout().connect(
      [this] {
        m_row->show_connecting(download::connecting_text(m_host));
        return false;
      },
      static_cast<unsigned>(seconds) * 1000);
  start_silence_wait(std::chrono::seconds(seconds) + m_timing.silent_after);
}

void PendingNavigation::show_failed(const std::string& reason) {
  show_row();
  m_show.disconnect();
  m_silence.disconnect();
  m_kept = true;
  m_row->show_failed(reason);
  // 继续 navigates again; that navigation takes the row over.
  m_row->set_on_resume([retry = m_retry, row = m_row] { retry(*row); });
  m_row->offer_resume();
  m_window.fit_rows();
}

}  // namespace platform
