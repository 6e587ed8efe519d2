#include "tools/resolver/share_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <thread>

#include "tools/resolver/file_version.h"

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

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_html(httplib::Response& response, int status, const std::string& title,
              const std::string& text) {
  response.status = status;
  response.set_content("<html><head><title>" + title + "</title></head><body><h1>" + title +
                           "</h1><p>" + text + "</p></body></html>\n",
                       "text/html; charset=utf-8");
}

// When a paced transfer sent its first byte.
struct Pace {
  std::chrono::steady_clock::time_point start;
};

}  // namespace

ShareServer::ShareServer(std::filesystem::path folder, ShareSettings settings)
    : m_folder(std::move(folder)),
      m_settings(settings),
      m_limit(settings.max_connections),
      m_server(std::make_unique<httplib::Server>()) {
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
  // A paced transfer holds a thread for as long as it lasts.  With httplib's
  // eight threads, a client's ninth connection would wait in a queue instead
  // of being answered, or turned away, at once.
  m_server->new_task_queue = [] { return new httplib::ThreadPool(32); };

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
        response.set_content(file_address(name), "text/plain; charset=utf-8");
      });

  m_server->Get(R"(/files/([^/]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  serve_file(request, response);
                });
}

ShareServer::~ShareServer() = default;

void ShareServer::serve_file(const httplib::Request& request, httplib::Response& response) {
  // httplib would cut the answer to the request's Range by itself after this
  // handler, with a status of its own and without holding the last byte to
  // the file's end.  This server answers ranges itself, so it takes them
  // out of the request, which is httplib's own non-const object.
  const auto ranges = request.ranges;
  const_cast<httplib::Request&>(request).ranges.clear();

  // Held until the answer has been sent: httplib destroys the response, and
  // with it the content provider below, once it has written it.
  auto place = m_limit.enter(request.remote_addr);
  if (!place) {
    set_html(response, 503, "503 Service Temporarily Unavailable", "连接数过多，请稍后再试。");
    return;
  }
  const std::string name = request.matches[1];
  if (!m_signer.accepts(name, request.get_param_value("expires"), request.get_param_value("sig"),
                        unix_now())) {
    set_html(response, 403, "403 Forbidden", "链接已过期或无效，请重新获取。");
    return;
  }
  const auto path = shared_file(m_folder, name);
  const auto version = path ? version_of(*path) : std::nullopt;
  if (!version) {
    set_html(response, 404, "404 Not Found", "文件不存在。");
    return;
  }

  response.set_header("ETag", version->etag);
  response.set_header("Last-Modified", version->last_modified);
  response.set_header("Accept-Ranges", "bytes");
  const FilePart part = part_to_send(ranges, request.get_header_value("If-Range"), *version);
  if (part.status == 416) {
    response.set_header("Content-Range", "bytes */" + std::to_string(version->size));
    set_html(response, 416, "416 Range Not Satisfiable", "请求的范围超出了文件的长度。");
    return;
  }
  response.status = part.status;
  if (part.status == 206)
    response.set_header("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                             std::to_string(part.first + part.length - 1) + "/" +
                                             std::to_string(version->size));
  response.set_header("Content-Disposition", "attachment; filename=\"" + header_file_name(name) +
                                                 "\"; filename*=UTF-8''" + percent_encode(name));
  if (part.length == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }

  // Streamed in pieces, so that a large file never sits in memory whole;
  // with a rate, each piece waits until the bytes before it have had their
  // time, and a tenth of a second's worth goes at once.
  const std::uint64_t rate = m_settings.rate;
  const std::size_t piece =
      rate == 0 ? 256 * 1024 : std::clamp<std::uint64_t>(rate / 10, 1024, 256 * 1024);
  auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
  auto pace = std::make_shared<Pace>();
  response.set_content_provider(
      part.length, "application/octet-stream",
      [this, file, pace, place, first = part.first, rate, piece](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (rate != 0) {
          if (offset == 0) pace->start = std::chrono::steady_clock::now();
          const auto due =
              pace->start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(static_cast<double>(offset) / rate));
          if (!pace_until(due)) return false;
        }
        std::vector<char> buffer(std::min(length, piece));
        file->seekg(static_cast<std::streamoff>(first + offset));
        file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto read = static_cast<std::size_t>(file->gcount());
        return read > 0 && sink.write(buffer.data(), read);
      });
}

bool ShareServer::pace_until(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(m_mutex);
  return !m_stopped.wait_until(lock, when, [this] { return m_stopping; });
}

int ShareServer::bind(int port) {
  if (port == 0)
    m_port = m_server->bind_to_any_port("127.0.0.1");
  else
    m_port = m_server->bind_to_port("127.0.0.1", port) ? port : -1;
  return m_port;
}

void ShareServer::run() {
  {
    const std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_running = true;
  }
  m_server->listen_after_bind();
  const std::lock_guard lock(m_mutex);
  m_running = false;
}

void ShareServer::stop() {
  bool running = false;
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    running = m_running;
  }
  m_stopped.notify_all();
  // httplib's stop() does nothing until its listening loop has begun, so a
  // stop() that comes just after run() was entered waits for that loop (or
  // for run() to give up).
  while (running && !m_server->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::lock_guard lock(m_mutex);
    running = m_running;
  }
  m_server->stop();
}

std::string ShareServer::share_page(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/s/" + percent_encode(name);
}

std::string ShareServer::file_address(const std::string& name) const {
  const std::int64_t expires = unix_now() + m_settings.link_lifetime.count();
  return "http://127.0.0.1:" + std::to_string(m_port) + "/files/" + percent_encode(name) +
         "?expires=" + std::to_string(expires) + "&sig=" + m_signer.sign(name, expires);
}

}  // namespace resolver
