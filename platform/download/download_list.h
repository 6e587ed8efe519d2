// The downloads of the run, and the record of the unfinished ones that the
// next start continues.  No display and no WebKit: the program's start-up
// makes one list for the run and hands it to the views that show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/download/download.h"
#include "platform/download/first_transfer.h"
#include "platform/download/source.h"
#include "platform/download/unfinished_list.h"

namespace download {

// Each download of the run, from the moment the web view hands over its
// first transfer: the transfer until it ends, and the model (see Download)
// from the moment the user has said where the file goes.  A download is
// named by an Id that stays valid for the run; a download that is gone
// (a first transfer that ended before anyone said where it goes) is simply
// not found.
//
// Where the list is given a folder, it keeps there the record of its
// unfinished downloads: each from the moment it has a part until it is
// saved or cancelled.  The record is written only when that set changes,
// never for progress, and it names only the part and its destination: a
// later run reads the rest from the part's attributes.  Every start is a
// program of its own, and two of them continuing the same parts would write
// each over the other: the first run that reads or writes the record takes
// a lock beside it (flock, let go with the process however it ends) and
// keeps it for as long as it runs; a run that finds the lock taken leaves
// the record alone, and its downloads are not recorded.
//
// One list per run, owned by the program's start-up; views keep a plain
// reference and observe it (set_observer).  Everything runs on the main
// loop of the thread's default context.
class DownloadList {
 public:
  using Id = std::uint64_t;

  // How a download came to the list, for what its row first says.
  enum class Origin {
    new_file,     // a first transfer writes the file from its first byte
    kept_part,    // a part of the same file, left at the destination, goes on
    earlier_run,  // the record of an earlier run named it
  };
  // Why a download's name is not the one chosen.
  enum class Renamed {
    no,
    shortened,  // the folder takes no name that long, with the part beside it
    in_use,     // another download of the run writes to it
  };

  // What a view of the list is told, always from the main loop or from
  // inside the list's own calls.  It must not destroy the list.
  class Observer {
   public:
    virtual ~Observer() = default;
    // `id` has a model now: the user said where it goes, or an earlier
    // run's part goes on, under a name that may not be the one chosen.
    virtual void added(Id id, Origin origin, Renamed renamed) = 0;
    // Its model changed state, or made progress.
    virtual void changed(Id id) = 0;
    // The record of an earlier run could not be read and lies at
    // `aside.moved_to` now; told once, by the run that found it.
    virtual void set_aside(const SetAside& aside) = 0;
  };

  // Keeps the record of unfinished downloads in `folder`; an empty one
  // keeps none.
  explicit DownloadList(std::string folder = {});
  DownloadList(const DownloadList&) = delete;
  DownloadList& operator=(const DownloadList&) = delete;
  // Writes a change of the record that was still due, and stops every
  // download still running; what each received stays in its part, and the
  // record still names it.
  ~DownloadList();

  // The one view told of changes from now on; nullptr lets go of it.  A
  // view that goes first must let go.
  void set_observer(Observer* observer) { m_observer = observer; }

  // The waits and number of attempts after a break.
  void set_retry_policy(const RetryPolicy& policy) { m_settings.retry = policy; }
  // How the downloads go about their work (tests shorten waits); settings
  // without a way to refresh links keep the list's.
  void set_download_settings(const DownloadSettings& settings);
  // How a share page's address becomes the resolver's query: downloads
  // whose link expires ask it for a fresh one, with the resolve's request.
  // Without it they cannot.
  void set_link_query(std::function<std::string(std::string_view page)> query);
  // How long a transfer, the first one or one of the model's connections,
  // may receive nothing before it counts as broken (see
  // DownloadSettings::silence).
  void set_stall_timeout(std::chrono::milliseconds timeout) { m_settings.silence = timeout; }

  // The view is asked to load `address`, resolved from `share_page` (empty
  // when it was not resolved): a download that this navigation starts
  // keeps the share page.
  void note_navigation(const std::string& address, const std::string& share_page);
  // The share page that the last navigation was resolved from, when it
  // went to `address`; empty otherwise.
  std::string share_page_of(const std::string& address) const {
    return address == m_navigated ? m_navigated_share_page : std::string();
  }

  // The web view's answer for `source` is a file: the list holds its first
  // transfer until place() or refuse().
  Id add(std::unique_ptr<FirstTransfer> transfer, Source source);
  // The user chose `destination` for `id`: the download starts, and the
  // observer is told (added()).  A name that leaves no room for the files
  // beside it (the part, the first transfer's) is shortened, to a name that
  // nothing uses yet: the save dialog's question about replacing a file was
  // about the longer name; one that another download of the run writes to
  // goes to a free name beside it.  False when `id` is gone or already
  // placed.
  bool place(Id id, const std::string& destination);
  // The user chose no destination: the first transfer is cancelled and
  // nothing is written.
  void refuse(Id id);

  // The user's 取消, 继续 and 从头 on a download that has a model.
  void cancel(Id id);
  void resume(Id id);
  void start_over(Id id);

  // The model of `id`; null while it has none, or when `id` is gone.
  const Download* find(Id id) const;
  // Downloads that have neither been saved, nor failed, nor been cancelled.
  int unfinished() const;
  // Whether this run keeps the record: a folder is given, and no other run
  // holds it.
  bool kept() const { return !m_folder.empty() && m_owner != Owner::another_run; }

  // Continues the downloads that an earlier run recorded, through the
  // program's own connections (WebKit is not needed), all at once.  Those
  // whose part has gone, or whose part keeps no source, are left out
  // without a word.  A record that cannot be read is set aside, and the
  // observer is told.  Called once, by the start-up, after the first frame.
  void continue_unfinished();
  // Whether continue_unfinished() has run.
  bool earlier_checked() const { return m_earlier_checked; }

 private:
  struct Entry;
  enum class Owner { unknown, this_run, another_run };
  class Lock;

  Entry* entry(Id id) const;
  Id insert(std::unique_ptr<Entry> entry);
  void first_transfer_ended(Id id);
  void changed(Id id);
  void note_listed(Entry& entry);
  void write_record();
  // Takes the lock the first time; whether this run holds the record.
  bool own();

  DownloadSettings m_settings;
  // The last navigation's address and the share page it was resolved from.
  std::string m_navigated;
  std::string m_navigated_share_page;
  Id m_last_id = 0;
  std::map<Id, std::unique_ptr<Entry>> m_entries;  // oldest first
  Observer* m_observer = nullptr;

  std::string m_folder;
  Owner m_owner = Owner::unknown;
  std::unique_ptr<Lock> m_lock;  // held while this run keeps the record
  // What the record on disk names, once this run has written it.
  std::optional<std::vector<UnfinishedDownload>> m_written;
  unsigned m_write_due = 0;  // a write of the record, due from the loop
  bool m_earlier_checked = false;
};

}  // namespace download
