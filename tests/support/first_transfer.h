// Stands in for the web view's own transfer of a file, handed to a download
// model as the web adapter hands it: one GET without a Range, whose answer
// goes to Download::take_over(), whose body is written in order into the
// part once the model has it write there, and whose end (or its stop, when
// the model asks for it) is told from the main loop, later, as WebKit
// tells it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/download/first_transfer.h"
#include "platform/download/source.h"

namespace download {
class Download;
}

namespace test_support {

class Handed;

class FirstTransfer {
 public:
  struct Options {
    std::string cookies;
    std::string user_agent = "ValdruneTest/1";
    std::string referrer;
  };
  // Starts at once, and is handed to `download` once the answer is in.
  FirstTransfer(download::Download& download, const std::string& url, std::string destination,
                Options options);
  FirstTransfer(const FirstTransfer&) = delete;
  FirstTransfer& operator=(const FirstTransfer&) = delete;
  ~FirstTransfer();

  bool running() const;
  bool stopped_by_model() const;
  std::uint64_t written() const;

 private:
  friend class Handed;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A first transfer that the test plays by hand, as the adapter would tell
// it: it writes nothing itself, and tells its progress and its end when the
// test says.
class PlayedFirstTransfer final : public download::FirstTransfer {
 public:
  // Hands a new one to `download`, for the file of `source` to go to
  // `destination`.  The model owns it; null when the model does not have
  // it write the part.
  static PlayedFirstTransfer* hand_to(download::Download& download, download::Source source,
                                      const std::string& destination);

  void progress(std::uint64_t written) {
    if (m_events.progress) m_events.progress(written);
  }
  // Tells the end; the model may let go of this transfer meanwhile.
  void end(Ending ending, const std::string& reason);

  void set_events(Events events) override { m_events = std::move(events); }
  void write_to(const std::string&, const std::string&) override {}
  void remove_leftovers(const std::string&) override {}
  void stop() override {}
  void cancel() override {}

 private:
  Events m_events;
};

}  // namespace test_support
