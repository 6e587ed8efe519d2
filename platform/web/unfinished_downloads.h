// The record, in the user's state folder, of the downloads that a later run
// of the program continues by itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/download/unfinished_list.h"

namespace download {
class Download;
}

namespace platform {

// Where the program keeps the list of its unfinished downloads, and what it
// last wrote there.  A list that names no download is removed rather than
// written, so that a start with nothing to continue finds no file and reads
// nothing.
//
// Every start is a program of its own, and two of them continuing the same
// parts would write each over the other, and each list over the other's:
// the first run that reads or writes the list takes a lock beside it
// (flock, let go with the process however it ends) and keeps the list for
// as long as it runs; a run that finds the lock taken leaves the list
// alone, and its downloads are not recorded.
class UnfinishedDownloads {
 public:
  UnfinishedDownloads();
  UnfinishedDownloads(const UnfinishedDownloads&) = delete;
  UnfinishedDownloads& operator=(const UnfinishedDownloads&) = delete;
  ~UnfinishedDownloads();

  // Keeps nothing until a folder is given.
  void keep_in(std::string folder);
  // Whether this run keeps the list: a folder is given, and no other run
  // holds the list.
  bool kept() const { return !m_folder.empty() && m_owner != Owner::another_run; }
  const std::string& folder() const { return m_folder; }

  // What a later run needs to continue `model`: nothing when it has no part
  // yet, or once it is saved or cancelled.
  static std::optional<download::UnfinishedDownload> record_of(const download::Download& model);

  // Whether a list lies in `folder`: one look at the disk, no reading.
  static bool exists_in(const std::string& folder);
  // Reads the list that an earlier run left (see download::load_unfinished);
  // an empty one when another run holds it.
  download::UnfinishedList load();
  // Replaces the list with `records`, unless that is what it already holds.
  void write(const std::vector<download::UnfinishedDownload>& records);

 private:
  enum class Owner { unknown, this_run, another_run };
  class Lock;
  // Takes the lock the first time; whether this run holds the list.
  bool own();

  std::string m_folder;
  Owner m_owner = Owner::unknown;
  std::unique_ptr<Lock> m_lock;  // held while this run keeps the list
  std::optional<std::vector<download::UnfinishedDownload>> m_written;
};

}  // namespace platform
