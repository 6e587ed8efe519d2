/*
 * Remembers, for the rest of the run, the lowest connection limit each server has shown, keyed by
 * scheme, host and port. Callers report a limit with lower_connection_limit() and read it back
 * with connection_limit(), which caps their own default.
 */
#include "platform/download/host_limits.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>

namespace download {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// The limits that servers have shown in this run, by host_key().
std::map<std::string, int>& limits() {
  static std::map<std::string, int> s_limits;
  return s_limits;
}

}  // namespace

std::string host_key(const std::string& url) {
  const std::unique_ptr<CURLU, UrlCleanup> parts(curl_url());
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  char* scheme = nullptr;
  curl_url_get(parts.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parts.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(parts.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const std::unique_ptr<char, TextFree> owned_host(host), owned_port(port), owned_scheme(scheme);
  if (!host || !port || !scheme) return {};
  const std::string_view kind = scheme;
  if (kind != "http" && kind != "https") return {};
  return std::string(host) + ":" + port;
}

int connection_limit(const std::string& url, int fallback) {
  const auto found = limits().find(host_key(url));
  // A server never recorded gets `fallback`; one remembered at 3 with a fallback of 8 gets 3.
  return found == limits().end() ? fallback : std::min(found->second, fallback);
}

void lower_connection_limit(const std::string& url, int limit) {
  const std::string key = host_key(url);
  if (key.empty()) return;
  const auto [where, added] = limits().try_emplace(key, limit);
  // Limits only fall: a report of 4 and then 6 leaves 4.
  if (!added) where->second = std::min(where->second, limit);
}

}  // namespace download
