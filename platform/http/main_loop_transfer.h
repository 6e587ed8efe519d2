// libcurl transfers that wait on the GLib main loop instead of blocking it.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <utility>

namespace platform {

// The priority of the transfers' sockets and timers on the main loop: below
// the windows' input and drawing (GTK redraws at G_PRIORITY_HIGH_IDLE + 20),
// so that a download whose sockets always have data never holds a frame up.
inline constexpr int transfer_priority = G_PRIORITY_DEFAULT_IDLE;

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
  explicit operator bool() const { return m_id != 0; }

 private:
  guint m_id = 0;
};

// Performs the transfer of one easy handle on the main loop of the thread's
// default context, so the windows keep drawing and other work keeps going
// meanwhile; everything stays on the calling thread.  Every transfer of the
// run goes through one libcurl multi handle, whose sockets and timer are
// sources on that context: a connection that a transfer leaves open is
// reused by the next transfer to the same host, unless the easy handle
// forbids it.  Either run() waits for the end in a loop of its own, or
// start() returns at once and is told of the end.
class MainLoopTransfer {
 public:
  // Keeps the multi handle, and so the connections it holds open for reuse,
  // while no transfer runs (between the ranges of a download, say).  The
  // multi handle goes, closing its connections, when neither a transfer nor
  // a hold is left.
  class Hold {
   public:
    Hold();

   private:
    std::shared_ptr<void> m_multi;
  };

  // `easy` stays owned by the caller and must outlive the transfer.
  explicit MainLoopTransfer(CURL* easy);
  MainLoopTransfer(const MainLoopTransfer&) = delete;
  MainLoopTransfer& operator=(const MainLoopTransfer&) = delete;
  // Ends the transfer if it still runs.  A connection in the middle of an
  // answer is closed; one whose answer is complete may stay for reuse.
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

  // Asked by the write callback of a transfer whose body may be long,
  // before it takes a piece.  True when the transfers have had their share
  // of this turn of the main loop: the callback must then return
  // CURL_WRITEFUNC_PAUSE (libcurl keeps the piece), and the transfer goes
  // on by itself in a later turn, after the windows have drawn.  libcurl
  // otherwise reads for as long as the socket has data, up to a hundred
  // buffers in one call, and a fast server holds the whole loop up.
  bool turn_over();
  // Lets a transfer go on whose write callback returned
  // CURL_WRITEFUNC_PAUSE: the piece libcurl kept goes to the write callback
  // from inside the call, and a callback that refuses it ends the transfer
  // with libcurl's error, told from the loop as any end is.
  void resume();

 private:
  struct Multi;
  friend struct Multi;
  void done(CURLcode result);

  std::shared_ptr<Multi> m_multi;
  CURL* m_easy;
  bool m_added = false;
  bool m_done = false;
  bool m_cancelled = false;
  bool m_paused_for_turn = false;
  CURLcode m_result = CURLE_OK;
  CURLcode m_refused = CURLE_OK;
  MainLoopSource m_ending;
  std::function<void(CURLcode)> m_on_done;
};

}  // namespace platform
