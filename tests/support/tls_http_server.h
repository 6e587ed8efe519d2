// An HTTPS server on 127.0.0.1 for tests, with a self-signed certificate
// made when it starts (by the openssl command), so that a client that checks
// certificates refuses it.  It answers every request with the same reply,
// each connection in a thread of its own, as a real server does: a client
// that leaves one connection half-open must not hold up the next.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GSocketConnection GSocketConnection;
typedef struct _GSocketListener GSocketListener;
typedef struct _GTlsCertificate GTlsCertificate;

namespace test_support {

class TlsHttpServer {
 public:
  explicit TlsHttpServer(std::string reply);
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;
  ~TlsHttpServer();

  std::string url(const std::string& object = "/") const {
    return "https://127.0.0.1:" + std::to_string(m_port) + object;
  }
  // Requests answered, after a completed handshake.
  int answered() const { return m_answered; }

 private:
  void serve();
  void answer(GSocketConnection* connection);

  std::string m_reply;
  std::filesystem::path m_folder;
  GTlsCertificate* m_certificate = nullptr;
  GSocketListener* m_listener = nullptr;
  GCancellable* m_cancellable = nullptr;
  int m_port = 0;
  std::atomic<int> m_answered{0};
  std::thread m_thread;
  std::vector<std::thread> m_connections;  // of serve()'s thread until it ends
};

}  // namespace test_support
