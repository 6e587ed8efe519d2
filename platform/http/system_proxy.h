// The proxy that the desktop's settings choose for an address.
#pragma once

#include <string>

namespace platform {

// Asks GLib's default proxy resolver, which follows the desktop's proxy
// settings and the http_proxy, https_proxy and no_proxy environment.
// Returns the proxy as an address libcurl understands ("http://host:port",
// "socks5://host:port"), or the empty string for a direct connection.
std::string system_proxy_for(const std::string& url);

}  // namespace platform
