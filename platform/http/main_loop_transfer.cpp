#include "platform/http/main_loop_transfer.h"

#include <glib-unix.h>

#include <map>
#include <vector>

namespace platform {
namespace {

// How long the transfers may run in one turn of the main loop before they
// let the rest of it (the windows' input and drawing) have a turn.  A
// frame's time is 16.7 ms; a turn this long delays one by little.
constexpr gint64 turn_us = 2000;

}  // namespace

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

// The run's multi handle: libcurl's global state, the handle, the sources
// that watch its sockets and its timer, and the transfers it carries.  It is
// shared by every transfer and hold, and goes with the last of them.
struct MainLoopTransfer::Multi : std::enable_shared_from_this<Multi> {
  struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  bool global = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURLM, MultiCleanup> handle{global ? curl_multi_init() : nullptr};
  std::map<curl_socket_t, MainLoopSource> sockets;
  MainLoopSource timer;
  std::map<CURL*, MainLoopTransfer*> transfers;
  // The transfers' current turn: when its first piece arrived, and the
  // source that ends it in the loop's next turn, letting the transfers
  // paused meanwhile go on.
  gint64 turn_started_us = 0;
  MainLoopSource turn_end;

  Multi() {
    if (!handle) return;
    curl_multi_setopt(handle.get(), CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(handle.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle.get(), CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(handle.get(), CURLMOPT_TIMERDATA, this);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() {
    // libcurl still calls back while it closes the connections, so the
    // sources go only afterwards.
    handle.reset();
    sockets.clear();
    timer = MainLoopSource();
    turn_end = MainLoopSource();
    if (global) curl_global_cleanup();
  }

  // The one multi handle, made when the first holder asks for it.
  static std::shared_ptr<Multi> shared() {
    static std::weak_ptr<Multi> s_multi;
    std::shared_ptr<Multi> multi = s_multi.lock();
    if (!multi) s_multi = multi = std::make_shared<Multi>();
    return multi;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* multi = static_cast<Multi*>(self);
    if (what == CURL_POLL_REMOVE) {
      multi->sockets.erase(socket);
      return 0;
    }
    // Errors and hang-ups are always reported; reading then sees the end.
    int condition = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) condition |= G_IO_IN;
    if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
    // Replacing the source of the socket being dispatched is safe: GLib
    // finishes the dispatch and then drops it.
    multi->sockets[socket] = MainLoopSource(
        g_unix_fd_add_full(transfer_priority, socket, static_cast<GIOCondition>(condition),
                           &Multi::on_socket_ready, self, nullptr));
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* multi = static_cast<Multi*>(self);
    if (timeout_ms < 0)
      multi->timer = MainLoopSource();
    else
      multi->timer = MainLoopSource(g_timeout_add_full(
          transfer_priority, static_cast<guint>(timeout_ms), &Multi::on_timeout, self, nullptr));
    return 0;
  }

  static gboolean on_socket_ready(gint fd, GIOCondition condition, gpointer self) {
    int events = 0;
    if (condition & (G_IO_IN | G_IO_HUP)) events |= CURL_CSELECT_IN;
    if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
    if (condition & G_IO_ERR) events |= CURL_CSELECT_ERR;
    static_cast<Multi*>(self)->act(fd, events);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer self) {
    auto* multi = static_cast<Multi*>(self);
    // This source ends here; libcurl may ask for a new timer during act().
    multi->timer.release();
    multi->act(CURL_SOCKET_TIMEOUT, 0);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_turn_end(gpointer self) {
    auto* multi = static_cast<Multi*>(self);
    multi->turn_end.release();
    const std::shared_ptr<Multi> keep = multi->shared_from_this();
    std::vector<CURL*> paused;
    for (const auto& [easy, transfer] : multi->transfers)
      if (std::exchange(transfer->m_paused_for_turn, false)) paused.push_back(easy);
    // libcurl hands each its kept piece from inside the call, which starts
    // the next turn.
    for (CURL* easy : paused) {
      const auto found = multi->transfers.find(easy);
      if (found != multi->transfers.end()) found->second->resume();
    }
    return G_SOURCE_REMOVE;
  }

  void act(curl_socket_t socket, int events) {
    // A transfer told of its end may let go of the last hold on this object.
    const std::shared_ptr<Multi> keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(handle.get(), socket, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handle.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // A transfer destroyed by an earlier one's callback took its message
      // with it when its handle was removed.
      const auto found = transfers.find(message->easy_handle);
      if (found != transfers.end()) found->second->done(message->data.result);
    }
  }
};

MainLoopTransfer::Hold::Hold() : m_multi(Multi::shared()) {}

MainLoopTransfer::MainLoopTransfer(CURL* easy) : m_multi(Multi::shared()), m_easy(easy) {
  if (!m_multi->handle) return;
  // Adding the handle sets a timer that starts the transfer from the loop.
  m_added = curl_multi_add_handle(m_multi->handle.get(), m_easy) == CURLM_OK;
  if (m_added) m_multi->transfers[m_easy] = this;
}

MainLoopTransfer::~MainLoopTransfer() {
  if (!m_added) return;
  m_multi->transfers.erase(m_easy);
  curl_multi_remove_handle(m_multi->handle.get(), m_easy);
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

bool MainLoopTransfer::turn_over() {
  Multi& multi = *m_multi;
  const gint64 now = g_get_monotonic_time();
  if (!multi.turn_end) {
    // The first piece of a turn; the turn ends in the loop's next turn,
    // whatever comes first there.
    multi.turn_started_us = now;
    multi.turn_end =
        MainLoopSource(g_idle_add_full(transfer_priority, &Multi::on_turn_end, &multi, nullptr));
    return false;
  }
  if (now - multi.turn_started_us < turn_us) return false;
  m_paused_for_turn = true;
  return true;
}

void MainLoopTransfer::resume() {
  m_paused_for_turn = false;
  if (!m_added || m_done) return;
  const CURLcode result = curl_easy_pause(m_easy, CURLPAUSE_CONT);
  if (result == CURLE_OK) return;
  // libcurl hands the kept piece over from inside the call; when the write
  // callback refuses it, the transfer has ended, but libcurl neither goes on
  // with it nor reports its end.  It is told from the loop, as any end is.
  m_refused = result;
  m_ending = MainLoopSource(g_idle_add_full(
      transfer_priority,
      [](gpointer data) {
        auto* self = static_cast<MainLoopTransfer*>(data);
        self->m_ending.release();
        self->done(self->m_refused);
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

void MainLoopTransfer::cancel() {
  m_cancelled = true;
  // The wait notices at once, even when the call came from another source.
  g_main_context_wakeup(nullptr);
}

void MainLoopTransfer::done(CURLcode result) {
  if (m_done) return;
  m_result = result;
  m_done = true;
  if (!m_on_done) return;
  // Held on the stack: the call may destroy this transfer, so nothing of it
  // is touched afterwards.
  const auto on_done = std::move(m_on_done);
  on_done(m_result);
}

}  // namespace platform
