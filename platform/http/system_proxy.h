// The proxy that the desktop's settings choose for an address.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Asks GLib's default proxy resolver, which follows the desktop's proxy
// settings and the http_proxy, https_proxy and no_proxy environment.
// Returns the proxy as an address libcurl understands ("http://host:port",
// "socks5://host:port"), or the empty string for a direct connection.
std::string system_proxy_for(const std::string& url);

// The same answer, waited for in a loop of the thread's default main context,
// so that windows keep drawing while the desktop's settings are consulted
// (an automatic configuration may fetch and run a script).  Returns nothing,
// at once, when a source dispatched during the wait sets `given_up`.
std::optional<std::string> system_proxy_for(const std::string& url, const bool& given_up);

}  // namespace platform
