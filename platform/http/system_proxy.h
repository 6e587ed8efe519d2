// The proxy that the desktop's settings choose for an address.
#pragma once

#include <functional>
#include <memory>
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

// The same answer without any wait: `done` is called with it from the
// thread's default main context, never from inside the constructor.
// Destroying the lookup before then cancels it, and `done` is not called;
// `done` may destroy the lookup.
class ProxyLookup {
 public:
  ProxyLookup(const std::string& url, std::function<void(const std::string& proxy)> done);
  ProxyLookup(const ProxyLookup&) = delete;
  ProxyLookup& operator=(const ProxyLookup&) = delete;
  ~ProxyLookup();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace platform
