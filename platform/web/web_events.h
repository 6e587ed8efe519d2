// What the web engine tells the program about its navigations: it raises
// these events, and the program decides what the user sees of them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/download/first_transfer.h"
#include "platform/download/source.h"

namespace platform {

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
};

}  // namespace platform
