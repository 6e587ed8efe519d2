// libFuzzer target: an address as the resolve command would hand it to the
// HTTP layer, split and turned into the address that libcurl fetches.
// Checks what goes on the wire, as libcurl itself reads that address:
//   - nothing at all where a part of the address is over its limit;
//   - a request line and a Host header without CR, LF or a raw space;
//   - the host that libcurl takes from the whole address is the one it takes
//     from the host that was checked (libcurl normalises some forms, such as
//     "http://12/" for 0.0.0.12, the same way in both).
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http_address.h"

namespace {

// The part of the address that libcurl takes, or "" when it has none.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string copy = text;
  curl_free(text);
  return copy;
}

// The host libcurl reads from "http://<host>/", or "" when it reads none.
std::string host_as_curl_reads_it(const std::string& host) {
  CURLU* url = curl_url();
  std::string read;
  if (curl_url_set(url, CURLUPART_URL, ("http://" + host + "/").c_str(), 0) == CURLUE_OK)
    read = url_part(url, CURLUPART_HOST);
  curl_url_cleanup(url);
  return read;
}

bool fits_on_a_header_line(std::string_view text) {
  return text.find_first_of("\r\n ") == std::string_view::npos;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto parts = platform::split_http_address(address);
  if (!parts) return 0;  // nothing is sent

  check(parts->host.size() <= platform::max_host_length);
  check(parts->user.size() <= platform::max_credential_length);
  check(parts->password.size() <= platform::max_credential_length);
  check(parts->object.size() <= platform::max_object_length + 1);  // "/" may be added
  check(parts->object.find('#') == std::string::npos);

  const std::string fetched = platform::request_url(*parts);
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, fetched.c_str(), 0) == CURLUE_OK) {
    std::string target = url_part(url, CURLUPART_PATH);
    if (const std::string query = url_part(url, CURLUPART_QUERY); !query.empty())
      target += "?" + query;
    const std::string host = url_part(url, CURLUPART_HOST);
    const std::string port = url_part(url, CURLUPART_PORT);
    check(fits_on_a_header_line(target));
    check(fits_on_a_header_line(host) && fits_on_a_header_line(port));
    check(!host.empty());
    check(host == host_as_curl_reads_it(parts->host));
  }
  curl_url_cleanup(url);
  return 0;
}
