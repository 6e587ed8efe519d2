// One download, from its first answer to the file saved under its name: its
// state, its part file and the map of the bytes the part holds, and the
// connections that fetch the rest.  It needs neither a display nor WebKit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/download/byte_ranges.h"
#include "platform/download/resume_policy.h"
#include "platform/download/source.h"
#include "platform/http/http_fetch.h"

namespace download {

// How a download goes about its work.  The defaults are the program's;
// tests shorten the waits.
struct DownloadSettings {
  // The most connections one download opens to its server at once.
  int max_connections = 8;
  // A file at least this long is fetched over several connections, when
  // its server shows that it serves ranges of it.
  std::uint64_t several_from = 4 * 1024 * 1024;
  // A range is split between two connections only when both halves are at
  // least this long.
  std::uint64_t smallest_piece = 1024 * 1024;
  // A connection that receives nothing for this long gives its range to
  // another one (or, alone, counts as a break).
  std::chrono::milliseconds silence{15000};
  // How often progress is told, at most.
  std::chrono::milliseconds progress_every{250};
  // How often the map of the part's bytes is written to the part, besides
  // every change of state.
  std::chrono::milliseconds save_every{1000};
  // The waits after a break, and how many attempts follow one another
  // without bringing a byte before the download fails.
  RetryPolicy retry;
  // Asks the resolver again for the direct address of `share_page`, without
  // waiting: `answer` is called once, from the main loop, with the text of
  // its answer (empty when none came), unless the result goes first.  The
  // program's asks exactly as its resolve does; unset, a download whose
  // link has expired cannot get a fresh one.
  std::function<std::unique_ptr<platform::FetchRequest>(
      const std::string& share_page, std::function<void(std::string answer)> answer)>
      refresh_link;
  // Fresh links asked for by the download itself within an hour, at most.
  int refreshes_per_hour = 3;
};

// The first transfer is someone else's (the web view's): it writes the file
// from its first byte into part(), and the adapter that drives it tells
// this object what happens to it.  When the server shows that it serves
// ranges of the same file, the model asks the adapter to stop that
// transfer, keeps what it wrote, and fetches the rest over several
// connections of its own.  After a break it continues from the map of what
// the part holds, again after each break, with waits in between; the file
// is renamed to its destination only when every byte is there.
//
// Everything runs on the GLib main loop of the thread's default context
// (libcurl's multi interface driven by the loop); nothing blocks it, and no
// thread of its own is started.  The callbacks run from the loop or from
// inside the calls below; they may call this object but must not destroy
// it.
class Download {
 public:
  enum class State {
    waiting_for_place,  // no destination yet, or a part not yet continued
    first_transfer,     // the adapter's transfer writes the part from its start
    continuing,         // this object's own connections fetch the rest
    retrying,           // broken; the next attempt starts after a wait
    refreshing,         // the link has expired: a fresh one is asked of the resolver
    saved,              // whole, and under its destination's name
    failed,             // stopped: reason() says why, resumable() whether resume() may help
    cancelled,          // stopped by the user; the part is gone
  };

  // What a row draws of the file: the bytes that the part holds, those
  // that connections are receiving now, and the rest.  The last two are
  // empty while the length is not known.
  struct Ranges {
    ByteRanges received;
    ByteRanges in_flight;
    ByteRanges missing;
  };

  explicit Download(DownloadSettings settings = {});
  // A download of the part that an earlier run left at `destination`'s
  // part, from the source and the map kept with it: nothing when there is
  // no such part, it keeps no source, or another download of this run holds
  // the destination.  It waits for resume(), and then needs no first
  // transfer.
  static std::unique_ptr<Download> from_part(const std::string& destination,
                                             DownloadSettings settings = {});
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // Stops the connections and keeps the part with its map, so that a later
  // run can continue it; lets go of the destination.
  ~Download();

  // Called at every change of state at once, and for progress at most
  // every DownloadSettings::progress_every.
  void set_on_change(std::function<void()> on_change);
  // Asks the adapter to stop the first transfer; it tells the end through
  // first_transfer_ended() as for any other end.  Asked when the rest will
  // come over this object's connections, when the download is cancelled or
  // fails while the first transfer runs, and by a place() that continues a
  // kept part.
  void set_on_stop_first_transfer(std::function<void()> stop);

  // The first transfer's answer is in: its final address, validator and
  // length (0 when the answer did not say), the view's cookies for that
  // address and its agent, and what else the adapter knows.
  void first_answer(Source source);

  // The destination chosen for the file.  When another download of this
  // run holds it, the download takes free_name() of it instead
  // (destination() tells).  The file is renamed over an existing file of
  // that name at the end only when one existed now (the save dialog then
  // asked the user); otherwise a file that appears meanwhile is left alone
  // and the download fails, saying so.
  //
  // Returns whether the first transfer should write into part() now.  It
  // should not when the folder cannot be written (the download has failed)
  // or when part() holds bytes of the same file from an earlier run: they
  // are continued at once, and the first transfer is asked to stop.
  bool place(const std::string& destination);

  // The first transfer has written `written` bytes into the part; its
  // first call tells that the part exists.
  void first_progress(std::uint64_t written);
  // The first transfer has ended: `whole` when it delivered the whole
  // answer, otherwise with `reason` for the user.  The bytes the part holds
  // are then this object's.
  void first_transfer_ended(bool whole, const std::string& reason = {});

  // The user's 继续, or the start of a download from_part(): continues at
  // once from what the part holds, with the count of attempts reset; after
  // a failure of an expired link, with a fresh link first.
  void resume();
  // After a fresh link turned out to give another file: empties the part
  // and fetches that file from its first byte.
  void start_over();
  // Stops the download and removes its part.
  void cancel();

  State state() const;
  // Why it is retrying or has failed, for the user.
  const std::string& reason() const;
  // How the download went where the host made it take another way than
  // asked (a coded transfer fetched again, a range answered elsewhere), in
  // a sentence for the row; empty otherwise.
  const std::string& note() const;
  // Whether resume() may mend a failure.
  bool resumable() const;
  // Whether the download failed because a fresh link gives another file,
  // so that start_over() is what may follow.
  bool offers_start_over() const;
  // Whether a fresh link is being asked for (also while connections on the
  // expired one still run to their ends).
  bool refreshing_link() const;
  // Fresh links that have replaced the download's address so far.
  int refreshes() const;
  // Bytes received, and the whole length (0 while not known).
  std::uint64_t received() const;
  std::uint64_t total() const;
  // Bytes per second over the last few seconds.
  double speed() const;
  // Connections of this object's own that are open now.
  int connections() const;
  Ranges ranges() const;
  // Whether the server sent another version of the file, or the whole of
  // it in answer to a range, so that the part started again from zero.
  bool started_over() const;
  // The attempt that waits or runs after a break (1 to the policy's
  // number), 0 before any.
  int attempt() const;
  const RetryPolicy& retry_policy() const;

  const std::string& destination() const;
  std::string part() const;
  const Source& source() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace download
