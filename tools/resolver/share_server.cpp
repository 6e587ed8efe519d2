#include "tools/resolver/share_server.h"

#include <httplib.h>

#include <cctype>
#include <fstream>
#include <optional>

namespace resolver {
namespace {

// The file a share name stands for, if it is a plain file right in the folder.
std::optional<std::filesystem::path> shared_file(const std::filesystem::path& folder,
                                                 const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return std::nullopt;
  const std::filesystem::path path = folder / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Percent-encodes every byte but letters, digits and "-._~", which suits a
// path segment and the filename* parameter alike.
std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    }
  }
  return out;
}

// A file name as it may stand between quotes in a header: anything but
// printable ASCII, and the quote and backslash, become "_".  The exact name
// goes in the encoded filename* beside it.
std::string header_file_name(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') c = '_';
  return out;
}

// The share name in a share page's address: what follows "/s/", up to any
// query or fragment.
std::string share_name(const std::string& page) {
  const auto start = page.find("/s/");
  if (start == std::string::npos) return {};
  const std::string rest = page.substr(start + 3);
  return httplib::detail::decode_url(rest.substr(0, rest.find_first_of("?#")), false);
}

}  // namespace

ShareServer::ShareServer(std::filesystem::path folder)
    : m_folder(std::move(folder)), m_server(std::make_unique<httplib::Server>()) {
  // httplib's default adds SO_REUSEPORT, which would let another program
  // bind the same port and take our connections; its connections also keep
  // the port from being bound again while they linger in TIME_WAIT.
  // One request per connection.  WebKit ends a download that came from a
  // navigation only when the server closes the connection, so keep-alive
  // would add httplib's 5 s idle time to every download.
  m_server->set_keep_alive_max_count(1);
  m_server->set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m_server->Get(
      R"(/s/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1];
        if (!shared_file(m_folder, name)) {
          response.status = 404;
          response.set_content("<html><body><h1>分享不存在</h1></body></html>\n",
                               "text/html; charset=utf-8");
          return;
        }
        response.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                                 html_escape(name) + "</title></head>\n<body><h1>" +
                                 html_escape(name) + "</h1><p>分享的文件</p></body></html>\n",
                             "text/html; charset=utf-8");
      });

  m_server->Get(
      "/pan/ct.php", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string name = share_name(request.get_param_value("url"));
        if (!shared_file(m_folder, name)) {
          response.status = 404;
          response.set_content(
              "<html><body><h1>404 Not Found</h1><p>没有找到这个分享。</p></body></html>\n",
              "text/html; charset=utf-8");
          return;
        }
        response.set_content(
            "http://127.0.0.1:" + std::to_string(m_port) + "/files/" + percent_encode(name),
            "text/plain; charset=utf-8");
      });

  m_server->Get(R"(/files/([^/]+))", [this](const httplib::Request& request,
                                            httplib::Response& response) {
    const std::string name = request.matches[1];
    const auto path = shared_file(m_folder, name);
    if (!path) {
      response.status = 404;
      return;
    }
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(*path));
    response.set_header("Content-Disposition", "attachment; filename=\"" + header_file_name(name) +
                                                   "\"; filename*=UTF-8''" + percent_encode(name));
    // Streamed in pieces, so that a large file never sits in memory whole.
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    response.set_content_provider(
        size, "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> buffer(std::min<std::size_t>(length, 256 * 1024));
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          const auto read = static_cast<std::size_t>(file->gcount());
          return read > 0 && sink.write(buffer.data(), read);
        });
  });
}

ShareServer::~ShareServer() = default;

int ShareServer::bind(int port) {
  if (port == 0)
    m_port = m_server->bind_to_any_port("127.0.0.1");
  else
    m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
  return m_port;
}

void ShareServer::run() { m_server->listen_after_bind(); }

void ShareServer::stop() { m_server->stop(); }

std::string ShareServer::share_page(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/s/" + percent_encode(name);
}

}  // namespace resolver
