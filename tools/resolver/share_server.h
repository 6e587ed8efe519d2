// A stand-in for both sides of a first run: a file-sharing site that shows a
// folder of files as share pages, and the resolver service that turns a
// share page's address into the file's direct address.  The direct address
// behaves as a file host's does: it expires, and the host may limit each
// connection's rate and each client's connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tools/resolver/client_limit.h"
#include "tools/resolver/link_signer.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace resolver {

struct ShareSettings {
  // How long a direct address works after the resolver gave it.
  std::chrono::seconds link_lifetime{600};
  // Bytes per second on each file transfer; 0 for no limit.
  std::uint64_t rate = 0;
  // File transfers open at once from one client address; 0 for no limit.
  unsigned max_connections = 0;
};

// Serves, on 127.0.0.1 only:
//   GET /s/<name>                 a small HTML share page naming the file
//   GET /pan/ct.php?url=<page>    the file's direct address as plain text, or
//                                 404 with an HTML body for an unknown page
//   GET|HEAD /files/<name>?expires=<unix time>&sig=<hex>
//                                 the file itself, as an attachment with its
//                                 length, ETag and Last-Modified; one byte
//                                 range (206) when asked, If-Range honoured,
//                                 416 for a range past the end; 403 with an
//                                 HTML body once the address has expired or
//                                 when its signature does not fit; 503 at
//                                 once past the client's connection limit
// where <name> is the name of a file directly inside the folder.
class ShareServer {
 public:
  explicit ShareServer(std::filesystem::path folder, ShareSettings settings = {});
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;
  ~ShareServer();

  // Binds 127.0.0.1:`port` (0: any free port); returns the port, or -1.
  int bind(int port);
  // Answers requests until stop() is called from another thread; returns at
  // once when stop() came first.
  void run();
  // Ends the server and every transfer it is pacing, whether or not run()
  // has begun to listen.  Not for a signal handler: it takes a lock.
  void stop();

  // "http://127.0.0.1:<port>/s/<name>"
  std::string share_page(const std::string& name) const;
  // "http://127.0.0.1:<port>/files/<name>?expires=<time>&sig=<hex>", valid
  // for the link lifetime from now, whether or not the file exists.
  std::string file_address(const std::string& name) const;

 private:
  void serve_file(const httplib::Request& request, httplib::Response& response);
  // Waits until `when` or stop(); false when stopped.
  bool pace_until(std::chrono::steady_clock::time_point when);

  std::filesystem::path m_folder;
  ShareSettings m_settings;
  LinkSigner m_signer;
  ClientLimit m_limit;
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stopping = false;
  bool m_running = false;
  // Last, so that it goes first: its threads may still hold places of the
  // limit and wait on the members above.
  std::unique_ptr<httplib::Server> m_server;
  int m_port = -1;
};

}  // namespace resolver
