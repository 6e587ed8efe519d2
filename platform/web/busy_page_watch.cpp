#include "platform/web/busy_page_watch.h"

#include <glib.h>
#include <unistd.h>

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

// User and system time of `pid` in clock ticks; nothing when it is gone.
std::optional<unsigned long long> cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  unsigned long long user = 0, system = 0;
  if (close == std::string::npos ||
      std::sscanf(text.c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return std::nullopt;
  return user + system;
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
  std::map<pid_t, unsigned long long> ticks;
  unsigned long long used = 0;
  for (pid_t pid : descendants_of(getpid())) {
    if (!is_web_process(pid)) continue;
    const auto now_ticks = cpu_ticks(pid);
    if (!now_ticks) continue;
    ticks[pid] = *now_ticks;
    // A process that started since the last sample used all its time since.
    const auto before = m_ticks.find(pid);
    used += *now_ticks - (before != m_ticks.end() ? before->second : 0);
  }
  m_ticks = std::move(ticks);
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  m_samples.push_back(
      {static_cast<double>(now - m_last_us) / 1e6, static_cast<double>(used) / ticks_per_second});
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
