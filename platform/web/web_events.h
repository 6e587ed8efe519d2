// What the web engine tells the program about its navigations: it raises
// these events, and the program decides what the user sees of them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/download/first_transfer.h"
#include "platform/download/source.h"

namespace platform {

// A navigation that 下载 started, as the downloads window shows it while
// the navigation has had no answer: after a moment a row says that the
// program connects to the host, then what the host answered, and after a
// longer silence that the host sends nothing, with 重试 and 取消.  The row
// goes when the handle goes, unless it shows a failure or a cancel by then,
// or 重试 was pressed (the next navigation to the same address takes it).
class NavigationRow {
 public:
  // What the row asks of the engine: to stop the navigation (取消), and,
  // once the row shows, to find out what the host answers, by a request of
  // its own, and tell `answered` its HTTP status.
  struct Actions {
    std::function<void()> cancel;
    std::function<void(std::function<void(long status)> answered)> probe;
  };

  virtual ~NavigationRow() = default;
  // The host is busy (`reason`): attempt `attempt` of `attempts` follows in
  // `seconds`.  The row shows at once.
  virtual void show_waiting(const std::string& reason, int attempt, int attempts, int seconds) = 0;
  // The navigation failed for good (`reason`); the row offers 继续, which
  // navigates to the address again.
  virtual void show_failed(const std::string& reason) = 0;
};

// Raised by the engine, which lives in a module of its own; whoever
// receives them outlives every engine.
class WebEvents {
 public:
  virtual ~WebEvents() = default;

  // WebKit's answer for `source` is a file that the view does not show: it
  // is offered for saving as `suggested_name`, and `transfer` is handed
  // over.
  virtual void download_started(std::unique_ptr<download::FirstTransfer> transfer,
                                download::Source source, const std::string& suggested_name) = 0;
  // `address` could not be opened, for `reason`.
  virtual void navigation_failed(const std::string& address, const std::string& reason) = 0;
  // `address` opened a web page, which `stop` stops; page_left() follows
  // once it is stopped or replaced.
  virtual void page_opened(const std::string& address, std::function<void()> stop) = 0;
  // The page last opened is no longer shown, for `why`.
  virtual void page_left(const std::string& why) = 0;
  // The engine starts the navigation to `address` that 下载 asked for; the
  // handle lives until the navigation has its answer or fails.
  virtual std::unique_ptr<NavigationRow> watch_navigation(const std::string& address,
                                                          NavigationRow::Actions actions) = 0;
};

}  // namespace platform
