#include "platform/web/raw_header.h"

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace platform {
namespace {

constexpr std::size_t max_header_bytes = 64 * 1024;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// The value of `name` in a block of header lines, as its bytes are.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(
        line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    line_start = line_end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> head_content_disposition(const std::string& uri,
                                                    GCancellable* cancellable) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return std::nullopt;
  const std::string scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  std::string target = g_uri_get_path(parsed);
  if (target.empty()) target = "/";
  if (const char* query = g_uri_get_query(parsed)) target += std::string("?") + query;
  const std::string host_header = host ? host : "";
  const int port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  if ((scheme != "http" && scheme != "https") || host_header.empty()) return std::nullopt;

  Owned<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), 10);
  g_socket_client_set_tls(client.get(), scheme == "https");
  Owned<GSocketConnection> connection(g_socket_client_connect_to_uri(
      client.get(), uri.c_str(), scheme == "https" ? 443 : 80, cancellable, nullptr));
  if (!connection) return std::nullopt;

  const std::string request = "HEAD " + target + " HTTP/1.0\r\nHost: " + host_header +
                              (port > 0 ? ":" + std::to_string(port) : std::string()) +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  GIOStream* stream = G_IO_STREAM(connection.get());
  if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream), request.data(),
                                 request.size(), nullptr, cancellable, nullptr))
    return std::nullopt;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_header_bytes) {
    const gssize n = g_input_stream_read(g_io_stream_get_input_stream(stream), buffer,
                                         sizeof buffer, cancellable, nullptr);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  g_io_stream_close(stream, nullptr, nullptr);
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || !head.starts_with("HTTP/")) return std::nullopt;
  return header_value(std::string_view(head).substr(0, end + 2), "Content-Disposition");
}

void head_content_disposition_async(const std::string& uri, GCancellable* cancellable,
                                    std::function<void(std::optional<std::string>)> done) {
  struct Work {
    std::string uri;
    std::optional<std::string> result;
    std::function<void(std::optional<std::string>)> done;
  };
  auto* work = new Work{uri, std::nullopt, std::move(done)};
  GTask* task = g_task_new(
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* w = static_cast<Work*>(g_task_get_task_data(G_TASK(result)));
        if (!g_cancellable_is_cancelled(g_task_get_cancellable(G_TASK(result))))
          w->done(std::move(w->result));
      },
      nullptr);
  g_task_set_task_data(task, work, [](gpointer data) { delete static_cast<Work*>(data); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable* cancel) {
    auto* w = static_cast<Work*>(data);
    w->result = head_content_disposition(w->uri, cancel);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace platform
