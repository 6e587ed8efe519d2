/*
 * Serves one fixed reply over TLS. The constructor makes a key and certificate in a folder of its
 * own, binds a loopback listener and starts serve(), which hands each accepted connection to
 * answer() on a thread of its own. One shared GCancellable stops every blocking call, so the
 * destructor can join them all.
 */
#include "tests/support/tls_http_server.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace test_support {

TlsHttpServer::TlsHttpServer(std::string reply) : m_reply(std::move(reply)) {
  // The pid and the object's address keep apart the folders of servers in one process or in
  // parallel runs.
  m_folder = std::filesystem::temp_directory_path() /
             ("valdrune-tls-" + std::to_string(getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(m_folder);
  const std::string cert = (m_folder / "cert.pem").string();
  const std::string key = (m_folder / "key.pem").string();
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a key");
  GError* error = nullptr;
  m_certificate = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
  if (!m_certificate) throw std::runtime_error(error->message);

  m_listener = g_socket_listener_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose, and the chosen port comes back through `effective`.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* effective = nullptr;
  const bool listening =
      g_socket_listener_add_address(m_listener, address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!listening) throw std::runtime_error(error->message);
  m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  g_object_unref(effective);
  m_cancellable = g_cancellable_new();
  m_thread = std::thread([this] { serve(); });
}

TlsHttpServer::~TlsHttpServer() {
  // Cancelling first wakes the accept and any blocked handshake, read or write. serve()'s thread
  // is joined before the connection threads, since only it adds to m_connections.
  g_cancellable_cancel(m_cancellable);
  m_thread.join();
  for (std::thread& connection : m_connections) connection.join();
  g_socket_listener_close(m_listener);
  g_object_unref(m_listener);
  g_object_unref(m_cancellable);
  g_object_unref(m_certificate);
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

void TlsHttpServer::serve() {
  while (!g_cancellable_is_cancelled(m_cancellable)) {
    GSocketConnection* connection =
        g_socket_listener_accept(m_listener, nullptr, m_cancellable, nullptr);
    // A cancelled or failed accept yields null, and the loop condition then decides whether to
    // stop.
    if (!connection) continue;
    m_connections.emplace_back([this, connection] { answer(connection); });
  }
}

// A handshake that the client refuses ends the connection; a completed one
// gets the reply.
void TlsHttpServer::answer(GSocketConnection* connection) {
  GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), m_certificate, nullptr);
  if (tls && g_tls_connection_handshake(G_TLS_CONNECTION(tls), m_cancellable, nullptr)) {
    std::string request;
    char buffer[4096];
    GInputStream* in = g_io_stream_get_input_stream(tls);
    // Reads until the blank line that ends the headers, or until the peer closes, an error occurs
    // or the server is cancelled. The reply goes out in every case.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const gssize n = g_input_stream_read(in, buffer, sizeof buffer, m_cancellable, nullptr);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    g_output_stream_write_all(g_io_stream_get_output_stream(tls), m_reply.data(), m_reply.size(),
                              nullptr, m_cancellable, nullptr);
    // Counted after any completed handshake, whatever the write returned.
    ++m_answered;
    g_io_stream_close(tls, m_cancellable, nullptr);
  }
  if (tls) g_object_unref(tls);
  // The plain connection is closed after the TLS stream on top of it, and also when the handshake
  // never completed.
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace test_support
