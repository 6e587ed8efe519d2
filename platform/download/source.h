// What a download asks its server with.
#pragma once

#include <string>

#include "platform/download/part_file.h"

namespace download {

// Taken from the first transfer when its answer arrives, so that the rest
// can be asked for without the web view that made it.
struct Source {
  std::string url;         // the first transfer's final address, after redirects
  Validator validator;     // of the first answer, with the file's whole length
  std::string cookies;     // a Cookie header's value for `url`, or empty
  std::string user_agent;  // the view's
  // The first answer's media type: a web page that comes instead of a file
  // that is not one means that the link has expired.
  std::string content_type{};
  std::string referrer{};  // the page the download was started from, or empty
  // The share page's address that the download's address was resolved
  // from, kept with the part for a later run: a fresh address is asked for
  // it when this one expires.  Empty when the download did not come from a
  // resolve.
  std::string share_page{};
  // The address the first transfer asked for, before redirects: what the
  // navigation that started it loaded.
  std::string requested{};
  // The first answer's Content-Encoding, empty when it had none.  The first
  // transfer writes the decoded bytes, whose offsets are not the coded
  // answer's: such a part is never continued with a range.
  std::string content_coding{};
};

}  // namespace download
