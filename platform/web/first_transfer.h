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
};

}  // namespace platform
