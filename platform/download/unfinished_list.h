// The file of the list of downloads that have not finished, kept in the
// user's state folder so that a later run continues them: its format, how
// it is read and how it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// What a later run needs to find a download: its part and its
// destination.  Everything else (the address, the version of the file, the
// share page) lives with the part, in its attributes, and is read from
// there (see Download::from_part).
struct UnfinishedDownload {
  std::string part;         // the ".part" file that holds the bytes so far
  std::string destination;  // the name the user chose for the finished file

  bool operator==(const UnfinishedDownload&) const = default;
};

// A list on disk that could not be read, and what became of it.
struct SetAside {
  std::string reason;    // what was wrong with it, for a log
  std::string moved_to;  // where it now lies; empty when it could not be moved
};

struct UnfinishedList {
  std::vector<UnfinishedDownload> downloads;
  // Set by the one load that found the list unreadable and moved it aside;
  // the next load finds no list and an empty one.
  std::optional<SetAside> set_aside;
};

// The list's file name inside its folder.
inline constexpr char unfinished_file_name[] = "unfinished-downloads.ini";

// "$XDG_STATE_HOME/valdrune", by default "~/.local/state/valdrune".
std::string default_unfinished_folder();

// The list in `folder`.  A missing list is an empty one; a download whose
// part file no longer exists is left out.  A list that cannot be read, or
// that lacks something a download needs, is renamed to
// "unfinished-downloads.ini.broken-<Unix time>" and reported in `set_aside`.
UnfinishedList load_unfinished(const std::string& folder);

// The downloads that the text of a list names, whether their parts still
// exist or not.  Nothing, with `why` set, when the text is not a whole list
// or lacks something a download needs.
std::optional<std::vector<UnfinishedDownload>> parse_unfinished(std::string_view text,
                                                                std::string& why);

// The text of a list of `downloads`, as save_unfinished() writes it.
std::string serialize_unfinished(const std::vector<UnfinishedDownload>& downloads);

// Replaces the list in `folder` with `downloads`, all at once: a crash leaves
// either the old list or the new one.  The folder is made (0700) when
// missing, and the file is the user's alone (0600).  False when it could not
// be written.
bool save_unfinished(const std::string& folder, const std::vector<UnfinishedDownload>& downloads);

}  // namespace download
