// What the download logic's libcurl requests share: reading header lines,
// the reasons shown for failures, and the view's cookies for one host.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/download/failure_reason.h"

namespace download {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// libcurl's global state, held for as long as its holder needs it.
class CurlGlobal {
 public:
  CurlGlobal() : m_ready(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    if (m_ready) curl_global_cleanup();
  }
  bool ready() const { return m_ready; }

 private:
  bool m_ready;
};

// `text` without the blanks and line ends around it.
std::string_view trimmed(std::string_view text);
// Whether a header `line` is the header `name` (any case).
bool is_header(std::string_view line, std::string_view name);

// Whether a Content-Type value names a web page.
bool is_html(std::string_view type);
// Whether an answer of `status` whose media type is `type` is a web page
// that came where a file of media type `expected` was: a host's login or
// "link expired" page.  A busy server's page (429, or 500 and above) is
// not: it asks to come back later, as its status says.
bool is_page_instead(long status, std::string_view type, std::string_view expected);

// libcurl's errors as the table of reasons knows them; an error it does
// not list is named by its code.
Failure curl_failure(CURLcode code);

// The cookies of a Cookie header's value ("a=1; b=2") as lines of the
// Netscape cookie file for the host of `url` alone, path "/", ending with
// the session.
std::vector<std::string> cookie_lines(const std::string& url, const std::string& cookies);

}  // namespace download
