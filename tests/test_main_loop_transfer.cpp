// Transfers on the main loop against a real server on 127.0.0.1: a body
// whose pieces are held back, for the transfers' turn or by their owner,
// still arrives whole and in order, and a held piece that is refused when
// it comes ends the transfer as any refused piece does.
#include <curl/curl.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/http/main_loop_transfer.h"
#include "tests/support/main_context.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/test_files.h"

namespace {

using test_support::random_bytes;

using platform::MainLoopTransfer;
using test_support::RawHttpServer;
using test_support::Reply;
using test_support::spin_until;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// A GET of `url` whose write callback is the test's.
class Receiver {
 public:
  using Write = std::function<std::size_t(Receiver&, const char*, std::size_t)>;

  Receiver(const std::string& url, Write write) : m_easy(curl_easy_init()), m_write(write) {
    curl_easy_setopt(m_easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, &Receiver::on_write);
    curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, this);
    m_transfer.emplace(m_easy.get());
    m_transfer->start([this](CURLcode code) { m_ended = code; });
  }

  MainLoopTransfer& transfer() { return *m_transfer; }
  const std::optional<CURLcode>& ended() const { return m_ended; }
  std::string body;

 private:
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* receiver = static_cast<Receiver*>(self);
    return receiver->m_write(*receiver, data, size * count);
  }

  std::unique_ptr<CURL, EasyCleanup> m_easy;
  Write m_write;
  std::optional<MainLoopTransfer> m_transfer;
  std::optional<CURLcode> m_ended;
};

// Lets `receiver` go on from the loop, as its owner would later.
void resume_later(Receiver& receiver) {
  g_idle_add(
      [](gpointer data) {
        static_cast<Receiver*>(data)->transfer().resume();
        return G_SOURCE_REMOVE;
      },
      &receiver);
}

TEST(MainLoopTransfer, APieceHeldBackForTheTurnOrByItsOwnerArrivesOnceAndInOrder) {
  const std::string file = random_bytes(16 * 1024 * 1024);
  RawHttpServer server(Reply{RawHttpServer::response(200, file)});
  int held_by_owner = 0;
  Receiver receiver(server.url("/file"), [&](Receiver& self, const char* data, std::size_t size) {
    if (self.transfer().turn_over()) return static_cast<std::size_t>(CURL_WRITEFUNC_PAUSE);
    // Every tenth piece is held by the owner for a moment, as a download
    // holds a piece that is not yet its to write.
    if (held_by_owner++ % 10 == 0) {
      resume_later(self);
      return static_cast<std::size_t>(CURL_WRITEFUNC_PAUSE);
    }
    self.body.append(data, size);
    return size;
  });
  ASSERT_TRUE(spin_until([&] { return receiver.ended().has_value(); }));
  EXPECT_EQ(*receiver.ended(), CURLE_OK);
  EXPECT_TRUE(receiver.body == file) << receiver.body.size() << " bytes";
}

TEST(MainLoopTransfer, AHeldPieceRefusedWhenItComesEndsTheTransfer) {
  RawHttpServer server(Reply{RawHttpServer::response(200, random_bytes(1024 * 1024))});
  int pieces = 0;
  Receiver receiver(server.url("/file"), [&](Receiver& self, const char*, std::size_t) {
    if (++pieces == 1) {
      resume_later(self);
      return static_cast<std::size_t>(CURL_WRITEFUNC_PAUSE);
    }
    return std::size_t{0};  // refused, as a download refuses bytes past its range's end
  });
  ASSERT_TRUE(spin_until([&] { return receiver.ended().has_value(); }));
  EXPECT_EQ(*receiver.ended(), CURLE_WRITE_ERROR);
  EXPECT_EQ(pieces, 2);
}

}  // namespace
