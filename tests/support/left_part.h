// What a run of the program that ended early leaves of a download.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/download/part.h"
#include "platform/download/unfinished_list.h"
#include "tests/support/file_server.h"

namespace test_support {

// Leaves the part of `destination` holding the first `held` bytes of
// `server`'s file, with its version, its source (the server's address of
// the file's name and a share page of that name) and its map, as the
// download model keeps them; returns what the record of unfinished
// downloads names of it.
inline download::UnfinishedDownload leave_part(const std::string& destination,
                                               const FileServer& server, std::size_t held) {
  const std::string name = std::filesystem::path(destination).filename().string();
  const std::string contents = server.contents();
  const download::UnfinishedDownload left{download::part_path(destination), destination};
  std::ofstream(left.part, std::ios::binary) << contents.substr(0, held);
  const bool kept =
      download::store_validator(left.part, {server.etag(), "", contents.size()}) &&
      download::store_source(
          left.part, {server.url("/" + name), "", "https://pan.example/s/" + name, "", false}) &&
      download::store_ranges(left.part, download::ByteRanges{{0, held}});
  if (!kept) throw std::runtime_error("cannot keep the attributes of " + left.part);
  return left;
}

}  // namespace test_support
