// The record, in the user's state folder, of the downloads that a later run
// of the program continues by itself.
#pragma once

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
class UnfinishedDownloads {
 public:
  // Keeps nothing until a folder is given.
  void keep_in(std::string folder) { m_folder = std::move(folder); }
  bool kept() const { return !m_folder.empty(); }
  const std::string& folder() const { return m_folder; }

  // What a later run needs to continue `model`: nothing when it has no part
  // yet, or once it is saved or cancelled.
  static std::optional<download::UnfinishedDownload> record_of(const download::Download& model);

  // Whether a list lies in `folder`: one look at the disk, no reading.
  static bool exists_in(const std::string& folder);
  // Reads the list that an earlier run left (see download::load_unfinished).
  download::UnfinishedList load() const;
  // Replaces the list with `records`, unless that is what it already holds.
  void write(const std::vector<download::UnfinishedDownload>& records);

 private:
  std::string m_folder;
  std::optional<std::vector<download::UnfinishedDownload>> m_written;
};

}  // namespace platform
