#include "platform/download/host_budget.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace download {

struct HostWaiter::Entry {
  std::string key;
  std::function<void()> wake;
};

namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// What the run knows of one host.
struct Host {
  std::optional<int> limit;  // what it has shown that it serves; none until it refused
  int open = 0;
  int answered = 0;
  int most_answered = 0;  // answered at once, at most, since the limit last fell
  std::vector<std::weak_ptr<HostWaiter::Entry>> waiters;
};

std::map<std::string, Host>& hosts() {
  static std::map<std::string, Host> s_hosts;
  return s_hosts;
}

// Wakes the downloads that wait for a change at the host.
void wake(Host& host) {
  // Each waiter only schedules its work, so none can change the list
  // while it is walked; those that have gone are dropped.
  std::vector<std::shared_ptr<HostWaiter::Entry>> live;
  std::erase_if(host.waiters, [&](const std::weak_ptr<HostWaiter::Entry>& weak) {
    auto entry = weak.lock();
    if (!entry) return true;
    live.push_back(std::move(entry));
    return false;
  });
  for (const auto& entry : live)
    if (entry->wake) entry->wake();
}

void give_back(const std::string& key, bool answered) {
  if (key.empty()) return;
  Host& host = hosts()[key];
  host.open = std::max(0, host.open - 1);
  if (answered) host.answered = std::max(0, host.answered - 1);
  wake(host);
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
  // Host names are the same in any case: one host, one budget.
  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name + ":" + port;
}

int connection_limit(const std::string& url, int fallback) {
  const auto found = hosts().find(host_key(url));
  if (found == hosts().end() || !found->second.limit) return fallback;
  return std::min(*found->second.limit, fallback);
}

void lower_connection_limit(const std::string& url, int limit) {
  const std::string key = host_key(url);
  if (key.empty()) return;
  Host& host = hosts()[key];
  host.limit = std::max(1, host.limit ? std::min(*host.limit, limit) : limit);
  host.most_answered = std::min(host.most_answered, *host.limit);
}

int open_connections(const std::string& url) {
  const auto found = hosts().find(host_key(url));
  return found == hosts().end() ? 0 : found->second.open;
}

int answered_connections(const std::string& url) {
  const auto found = hosts().find(host_key(url));
  return found == hosts().end() ? 0 : found->second.answered;
}

int served_at_once(const std::string& url) {
  const auto found = hosts().find(host_key(url));
  return found == hosts().end() ? 0 : found->second.most_answered;
}

std::optional<HostSlot> HostSlot::take(const std::string& url, int at_most) {
  std::string key = host_key(url);
  if (key.empty()) return HostSlot();
  Host& host = hosts()[key];
  const int allowed = host.limit ? std::min(*host.limit, at_most) : at_most;
  if (host.open >= std::max(1, allowed)) return std::nullopt;
  ++host.open;
  return HostSlot(std::move(key));
}

HostSlot HostSlot::occupy(const std::string& url) {
  std::string key = host_key(url);
  if (!key.empty()) ++hosts()[key].open;
  HostSlot slot(std::move(key));
  // It is open because the host has answered it.
  slot.mark_answered();
  return slot;
}

HostSlot::HostSlot(HostSlot&& other) noexcept
    : m_key(std::exchange(other.m_key, {})), m_answered(std::exchange(other.m_answered, false)) {}

HostSlot& HostSlot::operator=(HostSlot&& other) noexcept {
  if (this != &other) {
    release();
    m_key = std::exchange(other.m_key, {});
    m_answered = std::exchange(other.m_answered, false);
  }
  return *this;
}

HostSlot::~HostSlot() { release(); }

void HostSlot::mark_answered() {
  if (m_key.empty() || m_answered) return;
  m_answered = true;
  Host& host = hosts()[m_key];
  ++host.answered;
  host.most_answered = std::max(host.most_answered, host.answered);
  wake(host);
}

void HostSlot::release() {
  const bool answered = std::exchange(m_answered, false);
  give_back(std::exchange(m_key, {}), answered);
}

HostWaiter::HostWaiter(const std::string& url, std::function<void()> wake)
    : m_entry(std::make_shared<Entry>(Entry{host_key(url), std::move(wake)})) {
  if (!m_entry->key.empty()) hosts()[m_entry->key].waiters.push_back(m_entry);
}

HostWaiter::~HostWaiter() = default;

}  // namespace download
