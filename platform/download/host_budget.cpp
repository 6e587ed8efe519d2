#include "platform/download/host_budget.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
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

using Clock = std::chrono::steady_clock;

// What the run knows of one host.
struct Host {
  std::optional<int> limit;  // what it has shown that it serves; none until it refused
  int open = 0;
  int answered = 0;
  int most_answered = 0;  // answered at once, at most, since the limit last fell
  std::vector<std::weak_ptr<HostWaiter::Entry>> waiters;
  // The limit is one above `worked`, the last count that the host answered,
  // until the host answers that many at once or refuses one.
  bool trying = false;
  int worked = 0;
  Clock::time_point rise_at;  // when one more may be tried
  guint rise_timer = 0;       // wakes the waiters then
};

std::map<std::string, Host>& hosts() {
  static std::map<std::string, Host> s_hosts;
  return s_hosts;
}

LimitRecovery& recovery() {
  static LimitRecovery s_recovery;
  return s_recovery;
}

Clock::time_point now() { return recovery().now ? recovery().now() : Clock::now(); }

void wake(Host& host);

// Tries one more connection once the host has been left alone long enough.
// Every reading of the limit comes through here, so the rise is on time
// whenever it is read; the timer below only wakes the downloads to read it.
void catch_up(Host& host) {
  if (!host.limit || host.trying || *host.limit >= recovery().ceiling) return;
  if (now() < host.rise_at) return;
  host.worked = *host.limit;
  host.limit = *host.limit + 1;
  host.trying = true;
}

// Wakes the host's waiters when one more connection may be tried, so that a
// download that holds all the places it was given asks for another.
void wake_at_rise(const std::string& key, Host& host) {
  if (host.rise_timer) g_source_remove(std::exchange(host.rise_timer, 0));
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(host.rise_at - now());
  host.rise_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXUINT)),
      [](gpointer data) -> gboolean {
        const auto found = hosts().find(*static_cast<const std::string*>(data));
        if (found != hosts().end()) {
          found->second.rise_timer = 0;
          catch_up(found->second);
          wake(found->second);
        }
        return G_SOURCE_REMOVE;
      },
      new std::string(key), [](gpointer data) { delete static_cast<std::string*>(data); });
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

// The host has answered the count being tried: one more follows a step
// later, and at the ceiling the limit is forgotten.
void confirm_try(const std::string& key, Host& host) {
  if (!host.trying || !host.limit || host.answered < *host.limit) return;
  host.trying = false;
  if (*host.limit >= recovery().ceiling) {
    host.limit.reset();
    return;
  }
  host.rise_at = now() + recovery().step;
  wake_at_rise(key, host);
}

void give_back(const std::string& key, bool answered) {
  if (key.empty()) return;
  Host& host = hosts()[key];
  host.open = std::max(0, host.open - 1);
  if (answered) host.answered = std::max(0, host.answered - 1);
  wake(host);
}

}  // namespace

void set_limit_recovery(LimitRecovery settings) { recovery() = std::move(settings); }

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
  if (found == hosts().end()) return fallback;
  catch_up(found->second);
  if (!found->second.limit) return fallback;
  return std::min(*found->second.limit, fallback);
}

void lower_connection_limit(const std::string& url, int limit) {
  const std::string key = host_key(url);
  if (key.empty()) return;
  Host& host = hosts()[key];
  catch_up(host);
  if (host.trying) {
    // The count tried was refused: back to the last one that worked,
    // whatever the download made of the refusal.
    host.limit = host.worked;
    host.trying = false;
  } else {
    host.limit = std::max(1, host.limit ? std::min(*host.limit, limit) : limit);
  }
  host.most_answered = std::min(host.most_answered, *host.limit);
  host.rise_at = now() + recovery().quiet;
  wake_at_rise(key, host);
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
  catch_up(host);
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
  catch_up(host);
  confirm_try(m_key, host);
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
