// How the web engine hands its downloads to the program's list of them.
// The engine lives in a module of its own, loaded late: what crosses
// between the two is these interfaces, so the list, its window and the
// transfers that follow need neither WebKit nor the module.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/download/first_transfer.h"
#include "platform/download/source.h"

namespace platform {

using download::first_transfer_path;
using download::FirstTransfer;
using download::remove_first_transfer_leftovers;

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

// The program's list of downloads, as the web engine reaches it.
class DownloadList {
 public:
  virtual ~DownloadList() = default;

  // WebKit's answer for `source` is a file that the view does not show:
  // the list asks the user where it goes, as `suggested_name`, and takes
  // the transfer over.
  virtual void add(std::unique_ptr<FirstTransfer> transfer, const download::Source& source,
                   const std::string& suggested_name) = 0;
  // A row saying that `address` could not be opened, and why.
  virtual void show_not_opened(const std::string& address, const std::string& reason) = 0;
  // A row saying that `address` opened a web page, with buttons to open it
  // in the desktop's browser and to `stop` it.  The result marks the row
  // as left, with why, once the page is stopped or replaced.
  virtual std::function<void(const std::string& why)> show_web_page(const std::string& address,
                                                                    std::function<void()> stop) = 0;
  // The engine starts the navigation to `address` that 下载 asked for; the
  // handle lives until the navigation has its answer or fails.
  virtual std::unique_ptr<NavigationRow> watch_navigation(const std::string& address,
                                                          NavigationRow::Actions actions) = 0;
};

}  // namespace platform
