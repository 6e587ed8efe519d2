#include "platform/download/curl_support.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace download {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_header(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0;
}

std::string curl_reason(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时";
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到服务器";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return "连接中断";
    default:
      // Users read the reason in Chinese; the code tells a developer the rest.
      return "网络出错（libcurl 错误 " + std::to_string(static_cast<int>(code)) + "）";
  }
}

bool may_pass(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> cookie_lines(const std::string& url, const std::string& cookies) {
  std::vector<std::string> lines;
  CURLU* parts = curl_url();
  char* host = nullptr;
  if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view rest = cookies;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view cookie = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto equals = cookie.find('=');
      if (equals == std::string_view::npos || equals == 0) continue;
      lines.push_back(std::string(host) + "\tFALSE\t/\tFALSE\t0\t" +
                      std::string(cookie.substr(0, equals)) + "\t" +
                      std::string(cookie.substr(equals + 1)));
    }
  }
  curl_free(host);
  curl_url_cleanup(parts);
  return lines;
}

std::string errno_reason(int error) {
  if (error == ENOSPC || error == EDQUOT) return "磁盘空间不足";
  if (error == EACCES || error == EPERM || error == EROFS) return "没有写入权限";
  if (error == ENOENT) return "找不到下载的文件";
  if (error == EFBIG) return "文件太大，这个磁盘存不下";
  if (error == ENAMETOOLONG) return "文件名太长";
  if (error == EIO) return "磁盘读写出错";
  // Users read the reason in Chinese; the system's words tell a developer the rest.
  return "写入文件出错（" + std::string(std::strerror(error)) + "）";
}

}  // namespace download
