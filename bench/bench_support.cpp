/*
 * Helpers shared by the benches: running a command and reading its exit status, building an aria2c
 * command line, a per-process scratch folder removed with its contents on destruction, writing
 * reproducible pseudo-random files, and a file server whose loop runs on a thread of its own
 * between construction and destruction.
 */
#include "bench/bench_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace bench {

// True only when the child exits normally with status 0; throws when it cannot be started. `argv`
// must not be empty, since its first entry is the program looked up in PATH.
bool run_command(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
    throw std::runtime_error("cannot run " + argv[0]);
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> aria2c_command(const std::string& address,
                                        const std::filesystem::path& destination) {
  return {"aria2c",
          "--no-conf=true",
          "-x8",
          "-s8",
          "-k1M",
          "--allow-overwrite=true",
          "--auto-file-renaming=false",
          "--file-allocation=none",
          "--quiet=true",
          "--dir=" + destination.parent_path().string(),
          "--out=" + destination.filename().string(),
          address};
}

// The process id in the name keeps a `--pair` child and its parent from sharing a folder.
ScratchFolder::ScratchFolder(const std::string& name)
    : m_path(std::filesystem::temp_directory_path() /
             ("valdrune-bench-" + name + "-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(m_path);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path ScratchFolder::write_file(const std::string& name, std::size_t size) const {
  const std::filesystem::path path = m_path / name;
  std::ofstream out(path, std::ios::binary);
  // The fixed seed makes equal sizes give equal bytes. Each block is 65536 bytes and the last is
  // cut short: 100000 bytes are written as 65536, then 34464.
  std::mt19937_64 generator(7);
  std::vector<std::uint64_t> block(8192);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = generator();
    const std::size_t n = std::min(size - written, block.size() * sizeof block[0]);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  return path;
}

FileServer::FileServer(const std::filesystem::path& folder) : m_server(folder) {
  // Port 0 lets the system pick a free port. The destructor stops the server before joining, or
  // the join would never return.
  if (m_server.bind(0) < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  m_thread = std::thread([this] { m_server.run(); });
}

FileServer::~FileServer() {
  m_server.stop();
  m_thread.join();
}

std::string FileServer::file_address(const std::string& name) const {
  return m_server.file_address(name);
}

}  // namespace bench
