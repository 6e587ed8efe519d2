#include "platform/http/system_proxy.h"

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace platform {
namespace {

struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};

// GLib names a SOCKS proxy "socks://" where libcurl wants a version.
std::string to_curl_proxy(std::string_view proxy) {
  constexpr std::string_view socks = "socks://";
  if (proxy.substr(0, socks.size()) == socks)
    return "socks5://" + std::string(proxy.substr(socks.size()));
  return std::string(proxy);
}

}  // namespace

std::string system_proxy_for(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  std::unique_ptr<gchar*, StrvFree> proxies(
      g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, nullptr));
  if (!proxies || !proxies.get()[0]) return {};
  const std::string_view first = proxies.get()[0];
  if (first == "direct://") return {};
  return to_curl_proxy(first);
}

}  // namespace platform
