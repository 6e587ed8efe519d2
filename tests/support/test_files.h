// Bytes and files that tests compare downloads with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace test_support {

// `size` bytes that look random, the same for the same `seed`: a file whose
// every stretch differs, so that bytes put at the wrong place show.
inline std::string random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t value = generator();
    bytes.replace(at, std::min(sizeof value, size - at), reinterpret_cast<const char*>(&value),
                  std::min(sizeof value, size - at));
  }
  return bytes;
}

// The whole content of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh, empty folder in the temporary folder for the running test,
// named for `what`, the process and the test; removed with the object.
class TestFolder {
 public:
  explicit TestFolder(const std::string& what)
      : m_path(std::filesystem::temp_directory_path() /
               ("valdrune-" + what + "-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

}  // namespace test_support
