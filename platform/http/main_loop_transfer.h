// A libcurl transfer that waits on the GLib main loop instead of blocking it.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace platform {

// One source attached to the default main context, removed with its holder.
class MainLoopSource {
 public:
  MainLoopSource() = default;
  explicit MainLoopSource(guint id) : m_id(id) {}
  MainLoopSource(const MainLoopSource&) = delete;
  MainLoopSource& operator=(const MainLoopSource&) = delete;
  MainLoopSource(MainLoopSource&& other) noexcept : m_id(std::exchange(other.m_id, 0)) {}
  MainLoopSource& operator=(MainLoopSource&& other) noexcept;
  ~MainLoopSource();

  // Forgets a source that GLib removes itself, because its callback is
  // returning G_SOURCE_REMOVE.
  void release() { m_id = 0; }

 private:
  guint m_id = 0;
};

// Performs the transfer of one easy handle through a multi handle of its
// own, whose sockets and timer are sources on the thread's default main
// context, so the windows keep drawing and other work keeps going meanwhile;
// everything stays on the calling thread.  Either run() waits for the end in
// a loop of its own, or start() returns at once and is told of the end.
class MainLoopTransfer {
 public:
  // `easy` stays owned by the caller and must outlive the transfer.
  explicit MainLoopTransfer(CURL* easy);
  MainLoopTransfer(const MainLoopTransfer&) = delete;
  MainLoopTransfer& operator=(const MainLoopTransfer&) = delete;
  // Ends the transfer if it still runs and closes its connections.
  ~MainLoopTransfer();

  // Waits until the transfer has ended or cancel() has been called from a
  // source dispatched meanwhile.  Returns libcurl's result, or
  // CURLE_ABORTED_BY_CALLBACK after a cancel.
  CURLcode run();
  void cancel();

  // Lets the transfer run on the main loop and returns at once; false when
  // it cannot start.  `on_done` runs once, from the loop, with libcurl's
  // result; the transfer may be destroyed from inside it.
  bool start(std::function<void(CURLcode)> on_done);

 private:
  struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static gboolean on_socket_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_timeout(gpointer self);
  void act(curl_socket_t socket, int events);

  CURL* m_easy;
  std::unique_ptr<CURLM, MultiCleanup> m_multi;
  std::map<curl_socket_t, MainLoopSource> m_sockets;
  MainLoopSource m_timer;
  bool m_added = false;
  bool m_done = false;
  bool m_cancelled = false;
  CURLcode m_result = CURLE_OK;
  std::function<void(CURLcode)> m_on_done;
};

}  // namespace platform
