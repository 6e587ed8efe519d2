// Leaves what a run of the program leaves when it ends with downloads
// unfinished, for the start-up benchmark: COUNT parts in FILES, each half
// received, with the source, validator and map that the download model
// keeps with a part, and the list in STATE/valdrune that names them.
//
//   unfinished_state STATE FILES COUNT URL
//
// Every download's address is URL followed by its file's name.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/download/part.h"
#include "platform/download/unfinished_list.h"

namespace {

// A file of 64 MiB, half of it received; the part is sparse, so the bench
// costs no disk space and no time to write.
constexpr std::uint64_t file_length = 64 * 1024 * 1024;

bool leave_part(const download::UnfinishedDownload& left, const download::KeptSource& source,
                const download::Validator& validator) {
  const int fd = open(left.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool sized = ftruncate(fd, static_cast<off_t>(file_length / 2)) == 0;
  close(fd);
  return sized && download::store_validator(left.part, validator) &&
         download::store_source(left.part, source) &&
         download::store_ranges(left.part, download::ByteRanges{{0, file_length / 2}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: unfinished_state STATE FILES COUNT URL\n");
    return 2;
  }
  const std::string state = argv[1], files = argv[2], url = argv[4];
  const int count = std::stoi(argv[3]);
  std::vector<download::UnfinishedDownload> listed;
  for (int i = 1; i <= count; ++i) {
    const std::string name = "unfinished-" + std::to_string(i) + ".bin";
    download::UnfinishedDownload left;
    left.destination = files + "/" + name;
    left.part = download::part_path(left.destination);
    const download::KeptSource source{url + name, "", "https://pan.example/s/" + name, "", false};
    if (!leave_part(left, source, {"\"" + std::to_string(i) + "-bench\"", "", file_length})) {
      std::perror(("unfinished_state: " + left.part).c_str());
      return 1;
    }
    listed.push_back(left);
  }
  if (!download::save_unfinished(state + "/valdrune", listed)) {
    std::fprintf(stderr, "unfinished_state: cannot write the list in %s/valdrune\n", state.c_str());
    return 1;
  }
  return 0;
}
