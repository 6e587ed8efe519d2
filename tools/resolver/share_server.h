// A stand-in for both sides of a first run: a file-sharing site that shows a
// folder of files as share pages, and the resolver service that turns a
// share page's address into the file's direct address.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace resolver {

// Serves, on 127.0.0.1 only:
//   GET /s/<name>                 a small HTML share page naming the file
//   GET /pan/ct.php?url=<page>    the file's direct address as plain text, or
//                                 404 with an HTML body for an unknown page
//   GET /files/<name>             the file itself, as an attachment with its
//                                 length
// where <name> is the name of a file directly inside the folder.
class ShareServer {
 public:
  explicit ShareServer(std::filesystem::path folder);
  ShareServer(const ShareServer&) = delete;
  ShareServer& operator=(const ShareServer&) = delete;
  ~ShareServer();

  // Binds 127.0.0.1:`port` (0: any free port); returns the port, or -1.
  int bind(int port);
  // Answers requests until stop() is called from another thread.
  void run();
  void stop();

  // "http://127.0.0.1:<port>/s/<name>"
  std::string share_page(const std::string& name) const;

 private:
  std::filesystem::path m_folder;
  std::unique_ptr<httplib::Server> m_server;
  int m_port = -1;
};

}  // namespace resolver
