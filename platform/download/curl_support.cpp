/*
 * Helpers for the libcurl transfers that trim and match raw header lines, map libcurl error codes
 * onto the table of network failure reasons, tell a web page apart from an expected file by its
 * media type, and turn a browser-style cookie string into entries for libcurl's cookie engine.
 * They keep no state: each call works only on its arguments, and cookie_lines also uses libcurl's
 * URL parser to find the host.
 */
#include "platform/download/curl_support.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace download {

// The front drops only spaces and tabs, the back also CR and LF, so the raw header rest "
// \"x\"\r\n" comes out as "\"x\"".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_header(std::string_view line, std::string_view name) {
  // The line must be longer than the name, with a colon right after it: "ETag: 1" matches "ETag",
  // but "ETags: 1" and a bare "ETag" do not; the name's case is ignored.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// libcurl's errors as the table of reasons knows them; an error it does
// not list is named by its code.
Failure curl_failure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return network_failure(NetworkFailure::timed_out);
    case CURLE_COULDNT_CONNECT:
      return network_failure(NetworkFailure::could_not_connect);
    case CURLE_COULDNT_RESOLVE_HOST:
      return network_failure(NetworkFailure::host_not_found);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return network_failure(NetworkFailure::proxy);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return network_failure(NetworkFailure::connection_lost);
    case CURLE_SSL_CONNECT_ERROR:
      return network_failure(NetworkFailure::secure_connection);
    case CURLE_PEER_FAILED_VERIFICATION:
      return network_failure(NetworkFailure::untrusted_certificate);
    case CURLE_URL_MALFORMAT:
      return network_failure(NetworkFailure::bad_address);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return network_failure(NetworkFailure::unsupported_address);
    case CURLE_TOO_MANY_REDIRECTS:
      return network_failure(NetworkFailure::too_many_redirects);
    case CURLE_WEIRD_SERVER_REPLY:
      return network_failure(NetworkFailure::bad_answer);
    default:
      return network_failure(NetworkFailure::other,
                             "libcurl " + std::to_string(static_cast<int>(code)));
  }
}

bool is_page_instead(long status, std::string_view type, std::string_view expected) {
  // Statuses 429 and 500 and above are never taken as a page in the file's place, even when their
  // body is HTML.
  return status != 429 && status < 500 && is_html(type) && !is_html(expected);
}

// Whether a Content-Type value names a web page.
bool is_html(std::string_view type) {
  // Parameters after ';' are cut before comparing, so "Text/HTML; charset=utf-8" counts as a page.
  const std::string_view bare = trimmed(type.substr(0, type.find(';')));
  const auto is = [bare](std::string_view name) {
    return bare.size() == name.size() &&
           g_ascii_strncasecmp(bare.data(), name.data(), name.size()) == 0;
  };
  return is("text/html") || is("application/xhtml+xml");
}

std::vector<std::string> cookie_lines(const std::string& url, const std::string& cookies) {
  std::vector<std::string> lines;
  CURLU* parts = curl_url();
  char* host = nullptr;
  // When the address does not parse or has no host, the list stays empty.
  if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view rest = cookies;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view cookie = trimmed(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto equals = cookie.find('=');
      // Pieces without '=' or with an empty name are skipped: "a=1; flag; =x" gives one line, for
      // a.
      if (equals == std::string_view::npos || equals == 0) continue;
      // Netscape cookie-file fields: this host only, path "/", not secure-only, expiry 0 as a
      // session cookie.
      lines.push_back(std::string(host) + "\tFALSE\t/\tFALSE\t0\t" +
                      std::string(cookie.substr(0, equals)) + "\t" +
                      std::string(cookie.substr(equals + 1)));
    }
  }
  // Reached on every path, including a failed parse where host is still null.
  curl_free(host);
  curl_url_cleanup(parts);
  return lines;
}

}  // namespace download
