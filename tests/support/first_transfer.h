// Stands in for the web view's own transfer of a file, driving a download
// model as the web adapter does: one GET without a Range, whose answer goes
// to Download::first_answer(), whose body is written in order into the
// part once Download::place() agrees, and whose end (or its stop, when the
// model asks for it) is told from the main loop, later, as WebKit tells it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace download {
class Download;
}

namespace test_support {

class FirstTransfer {
 public:
  struct Options {
    std::string cookies;
    std::string user_agent = "ValdruneTest/1";
    std::string referrer;
  };
  // Starts at once; `download` must outlive the transfer, and gets its
  // stop callback from it.
  FirstTransfer(download::Download& download, const std::string& url, std::string destination,
                Options options);
  FirstTransfer(const FirstTransfer&) = delete;
  FirstTransfer& operator=(const FirstTransfer&) = delete;
  ~FirstTransfer();

  bool running() const;
  bool stopped_by_model() const;
  std::uint64_t written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace test_support
