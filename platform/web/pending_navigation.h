// The row of a navigation that 下载 started and that has had no answer yet.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/web/web_events.h"

namespace platform {

class DownloadRow;
class DownloadsWindow;

// How long a navigation waits for its answer before its row shows, and
// before the row says that the host sends nothing.
struct NavigationTiming {
  std::chrono::milliseconds show_after{1000};
  std::chrono::milliseconds silent_after{30000};
};

// See NavigationRow.  The row shows `show_after` after the start (at once
// when it takes over the row of an earlier navigation to the same address),
// and asks the engine's probe what the host answers; `silent_after` after
// the start it says that the host sends nothing, and offers 重试.
class PendingNavigation final : public NavigationRow {
 public:
  // `retry` navigates to `address` again; the row passed to it is the one
  // that the next navigation takes over.  `taken_over` is the row of the
  // earlier navigation whose 重试 or 继续 started this one, if any.
  PendingNavigation(DownloadsWindow& window, std::string address, NavigationTiming timing,
                    Actions actions, std::function<void(DownloadRow& row)> retry,
                    DownloadRow* taken_over);
  PendingNavigation(const PendingNavigation&) = delete;
  PendingNavigation& operator=(const PendingNavigation&) = delete;
  ~PendingNavigation() override;

  void show_waiting(const std::string& reason, int attempt, int attempts, int seconds) override;
  void show_failed(const std::string& reason) override;

 private:
  void show_row();
  // Makes the row this navigation's: its 取消, its first words, the probe.
  void attach_row();
  void show_silent();
  void start_silence_wait(std::chrono::milliseconds wait);

  DownloadsWindow& m_window;
  std::string m_address;
  std::string m_host;
  NavigationTiming m_timing;
  Actions m_actions;
  std::function<void(DownloadRow&)> m_retry;
  DownloadRow* m_row = nullptr;  // the window's, once shown
  bool m_answered = false;       // the probe got an answer from the host
  bool m_silent = false;         // the row says that the host sends nothing
  bool m_kept = false;           // the row stays when this goes
  sigc::connection m_show;
  sigc::connection m_silence;
  // Tells a probe that answers late whether this is still there.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace platform
