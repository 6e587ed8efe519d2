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

using ProxyList = std::unique_ptr<gchar*, StrvFree>;

// The first proxy of the resolver's list, empty for a direct connection or
// when the lookup failed.
std::string first_proxy(const ProxyList& proxies) {
  if (!proxies || !proxies.get()[0]) return {};
  const std::string_view first = proxies.get()[0];
  if (first == "direct://") return {};
  return to_curl_proxy(first);
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

// Shared by the lookup and GLib's callback, which comes even after a cancel
// and lets go of it last.
struct ProxyLookup::State {
  std::function<void(const std::string& proxy)> done;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable{g_cancellable_new()};
  bool over = false;  // answered or cancelled

  static void on_looked_up(GObject* resolver, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(data));
    const ProxyList proxies(
        g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, nullptr));
    if ((*state)->over) return;
    (*state)->over = true;
    // Held on the stack: the call may destroy the lookup.
    const auto done = std::move((*state)->done);
    done(first_proxy(proxies));
  }
};

ProxyLookup::ProxyLookup(const std::string& url, std::function<void(const std::string&)> done)
    : m_state(std::make_shared<State>()) {
  m_state->done = std::move(done);
  g_proxy_resolver_lookup_async(g_proxy_resolver_get_default(), url.c_str(),
                                m_state->cancellable.get(), &State::on_looked_up,
                                new std::shared_ptr<State>(m_state));
}

ProxyLookup::~ProxyLookup() {
  m_state->over = true;
  g_cancellable_cancel(m_state->cancellable.get());
}

std::string system_proxy_for(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  return first_proxy(ProxyList(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, nullptr)));
}

std::optional<std::string> system_proxy_for(const std::string& url, const bool& given_up) {
  std::optional<std::string> answer;
  // Going out of scope unanswered cancels the lookup.
  const ProxyLookup lookup(url, [&answer](const std::string& proxy) { answer = proxy; });
  while (!answer && !given_up) g_main_context_iteration(nullptr, TRUE);
  return answer;
}

}  // namespace platform
