#include "platform/web/busy_page_watch.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The children of `pid`, from each of its threads' list (Linux keeps one
// per thread that started a process).  Empty where the kernel has no such
// lists; the whole /proc is then read for parents.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

std::vector<pid_t> children_by_parent(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    int parent = 0;
    char state = 0;
    if (close != std::string::npos &&
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      children.push_back(std::stoi(name));
  }
  return children;
}

std::vector<pid_t> descendants_of(pid_t root) {
  static const bool lists = fs::exists("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (pid_t child : lists ? children_of(found[i]) : children_by_parent(found[i]))
      found.push_back(child);
  found.erase(found.begin());
  return found;
}

bool is_web_process(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel keeps 15 bytes of "WebKitWebProcess".
  return name.starts_with("WebKitWebProc");
}

// User and system time of `pid` in seconds; nothing when it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  unsigned long long user = 0, system = 0;
  if (close == std::string::npos ||
      std::sscanf(text.c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return std::nullopt;
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(user + system) / ticks_per_second;
}

// How long the threads of `pid` have wanted a core, in seconds: the time
// they ran and the time they were ready to run but waited for a core (the
// kernel's scheduler statistics).  On a machine that other programs keep
// busy, a page that never stops gets only its share of the cores, yet it
// wants one all the time.  Falls back to the time it ran where the kernel
// keeps no such statistics; nothing when the process is gone.
std::optional<double> demand_seconds(pid_t pid) {
  std::error_code error;
  unsigned long long total_ns = 0;
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long ran_ns = 0, waited_ns = 0;
    if (!(schedstat >> ran_ns >> waited_ns)) continue;
    total_ns += ran_ns + waited_ns;
    found = true;
  }
  if (!found) return cpu_seconds(pid);
  return static_cast<double>(total_ns) / 1e9;
}

}  // namespace

BusyPageWatch::BusyPageWatch(std::function<void()> on_busy, std::chrono::seconds span, double share)
    : m_on_busy(std::move(on_busy)),
      m_span(static_cast<double>(span.count())),
      m_share(share),
      m_last_us(g_get_monotonic_time()) {
  // What the processes used before the watch began does not count.
  sample();
  m_samples.clear();
  m_timer = g_timeout_add(1000, &BusyPageWatch::on_tick, this);
}

BusyPageWatch::~BusyPageWatch() {
  if (m_timer) g_source_remove(m_timer);
}

int BusyPageWatch::on_tick(void* data) {
  auto* self = static_cast<BusyPageWatch*>(data);
  if (!self->sample()) return G_SOURCE_CONTINUE;
  self->m_timer = 0;
  // The last use of the object: the call may destroy it.
  const auto on_busy = std::move(self->m_on_busy);
  on_busy();
  return G_SOURCE_REMOVE;
}

bool BusyPageWatch::sample() {
  const long now = g_get_monotonic_time();
  std::map<pid_t, double> demand;
  double wanted = 0;
  for (pid_t pid : descendants_of(getpid())) {
    if (!is_web_process(pid)) continue;
    const auto now_demand = demand_seconds(pid);
    if (!now_demand) continue;
    demand[pid] = *now_demand;
    // A process that started since the last sample wanted all its time
    // since; one whose threads ended may show less than before.
    const auto before = m_demand.find(pid);
    wanted += std::max(0.0, *now_demand - (before != m_demand.end() ? before->second : 0.0));
  }
  m_demand = std::move(demand);
  m_samples.push_back({static_cast<double>(now - m_last_us) / 1e6, wanted});
  m_last_us = now;

  double seconds = 0, cpu_seconds = 0;
  for (const Sample& s : m_samples) {
    seconds += s.seconds;
    cpu_seconds += s.cpu_seconds;
  }
  // Only the last span counts: older samples go once the rest fill it.
  while (!m_samples.empty() && seconds - m_samples.front().seconds >= m_span) {
    seconds -= m_samples.front().seconds;
    cpu_seconds -= m_samples.front().cpu_seconds;
    m_samples.pop_front();
  }
  return seconds >= m_span && cpu_seconds >= m_share * seconds;
}

}  // namespace platform
