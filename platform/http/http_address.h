// Splitting an address into what the HTTP client needs, with the size limits
// the program has always applied, and building the address that goes on the
// wire from the parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The longest parts an address may have, counted in bytes as given.  A longer
// part makes the split fail, so nothing is sent.
inline constexpr std::size_t max_host_length = 255;
inline constexpr std::size_t max_object_length = 2047;     // path, query and any "#" part
inline constexpr std::size_t max_credential_length = 127;  // user name, password

struct HttpAddress {
  std::string scheme;    // "http" or "https", lower case
  std::string user;      // as written in the address, may be empty
  std::string password;  // as written in the address, may be empty
  std::string host;      // an IPv6 literal keeps its brackets
  std::string port;      // digits, empty when the address gives none
  std::string object;    // path and query, cut at the first "#"; "/" at least
};

// Splits an http or https address.  Fails (nullopt) for an empty address,
// another scheme, a missing host, a bad port, a byte in the host or port that
// could not stand in a Host header, and a part longer than its limit.
std::optional<HttpAddress> split_http_address(std::string_view address);

// The address to fetch: scheme, host, port and object.  In the object, the
// bytes that may not stand raw on an HTTP request line (space, control bytes,
// DEL and bytes from 0x80 up) are percent-encoded; every other byte, "%"
// included, passes unchanged.  The user name and password are not part of it.
std::string request_url(const HttpAddress& address);

}  // namespace platform
