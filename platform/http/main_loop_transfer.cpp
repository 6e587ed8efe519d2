#include "platform/http/main_loop_transfer.h"

#include <glib-unix.h>

namespace platform {

MainLoopSource& MainLoopSource::operator=(MainLoopSource&& other) noexcept {
  if (this != &other) {
    if (m_id) g_source_remove(m_id);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

MainLoopSource::~MainLoopSource() {
  if (m_id) g_source_remove(m_id);
}

MainLoopTransfer::MainLoopTransfer(CURL* easy) : m_easy(easy), m_multi(curl_multi_init()) {
  if (!m_multi) return;
  curl_multi_setopt(m_multi.get(), CURLMOPT_SOCKETFUNCTION, &MainLoopTransfer::on_socket);
  curl_multi_setopt(m_multi.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m_multi.get(), CURLMOPT_TIMERFUNCTION, &MainLoopTransfer::on_timer);
  curl_multi_setopt(m_multi.get(), CURLMOPT_TIMERDATA, this);
  // Adding the handle sets a timer that starts the transfer from the loop.
  m_added = curl_multi_add_handle(m_multi.get(), m_easy) == CURLM_OK;
}

MainLoopTransfer::~MainLoopTransfer() {
  // libcurl still calls back while it lets go of the handle and closes the
  // connections, so the sources go only afterwards.
  if (m_added) curl_multi_remove_handle(m_multi.get(), m_easy);
  m_multi.reset();
  m_sockets.clear();
  m_timer = MainLoopSource();
}

CURLcode MainLoopTransfer::run() {
  if (!m_added) return CURLE_OUT_OF_MEMORY;
  while (!m_done && !m_cancelled) g_main_context_iteration(nullptr, TRUE);
  return m_done ? m_result : CURLE_ABORTED_BY_CALLBACK;
}

bool MainLoopTransfer::start(std::function<void(CURLcode)> on_done) {
  m_on_done = std::move(on_done);
  return m_added;
}

void MainLoopTransfer::cancel() {
  m_cancelled = true;
  // The wait notices at once, even when the call came from another source.
  g_main_context_wakeup(nullptr);
}

int MainLoopTransfer::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* transfer = static_cast<MainLoopTransfer*>(self);
  if (what == CURL_POLL_REMOVE) {
    transfer->m_sockets.erase(socket);
    return 0;
  }
  // Errors and hang-ups are always reported; reading then sees the end.
  int condition = G_IO_ERR | G_IO_HUP;
  if (what & CURL_POLL_IN) condition |= G_IO_IN;
  if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
  // Replacing the source of the socket being dispatched is safe: GLib
  // finishes the dispatch and then drops it.
  transfer->m_sockets[socket] = MainLoopSource(g_unix_fd_add(
      socket, static_cast<GIOCondition>(condition), &MainLoopTransfer::on_socket_ready, self));
  return 0;
}

int MainLoopTransfer::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* transfer = static_cast<MainLoopTransfer*>(self);
  if (timeout_ms < 0)
    transfer->m_timer = MainLoopSource();
  else
    transfer->m_timer = MainLoopSource(
        g_timeout_add(static_cast<guint>(timeout_ms), &MainLoopTransfer::on_timeout, self));
  return 0;
}

gboolean MainLoopTransfer::on_socket_ready(gint fd, GIOCondition condition, gpointer self) {
  int events = 0;
  if (condition & (G_IO_IN | G_IO_HUP)) events |= CURL_CSELECT_IN;
  if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
  if (condition & G_IO_ERR) events |= CURL_CSELECT_ERR;
  static_cast<MainLoopTransfer*>(self)->act(fd, events);
  return G_SOURCE_CONTINUE;
}

gboolean MainLoopTransfer::on_timeout(gpointer self) {
  auto* transfer = static_cast<MainLoopTransfer*>(self);
  // This source ends here; libcurl may ask for a new timer during act().
  transfer->m_timer.release();
  transfer->act(CURL_SOCKET_TIMEOUT, 0);
  return G_SOURCE_REMOVE;
}

void MainLoopTransfer::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(m_multi.get(), socket, events, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
      m_result = message->data.result;
      m_done = true;
      if (m_on_done) {
        // Held on the stack: the call may destroy this transfer, so nothing
        // of it is touched afterwards.
        const auto on_done = std::move(m_on_done);
        on_done(m_result);
        return;
      }
    }
  }
}

}  // namespace platform
