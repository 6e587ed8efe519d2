/*
 * Splits an http or https address into scheme, credentials, host, port and object, and rebuilds
 * from those parts the URL that goes on the wire. split_http_address checks the parts in turn
 * (scheme, "//", object length, userinfo, port, host) and returns nullopt at the first that fails.
 * request_url joins scheme, host and port, then percent-encodes the object's unsafe bytes. The two
 * share only HttpAddress and the length limits from the header.
 */
#include "platform/http/http_address.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A byte that would end the Host header or the request line early.
bool is_unsafe_on_wire(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7f;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool is_valid_port(std::string_view port) {
  // At most five digits keeps std::stoi from overflowing; "08080" passes as 8080, while "0" and
  // "65536" fail the range check.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<HttpAddress> split_http_address(std::string_view address) {
  const auto colon = address.find(':');
  // A colon at position 0 means an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = address.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;

  HttpAddress parts;
  parts.scheme = lower(scheme);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  // Finding these two bytes is what keeps colon + 3 below within the address.
  if (address.substr(colon + 1, 2) != "//") return std::nullopt;

  const std::string_view rest = address.substr(colon + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view object =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The limit counts the "#" part too, since that part is cut off only later.
  if (object.size() > max_object_length) return std::nullopt;

  // The last "@" ends the userinfo, so in "a@b:c@host" the user is "a@b" and the password is "c";
  // the first ":" inside the userinfo splits them.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto separator = userinfo.find(':');
    parts.user = std::string(userinfo.substr(0, separator));
    if (separator != std::string_view::npos)
      parts.password = std::string(userinfo.substr(separator + 1));
    if (parts.user.size() > max_credential_length || parts.password.size() > max_credential_length)
      return std::nullopt;
  }

  // The port follows the last ":" that is not inside an IPv6 literal.
  std::string_view host = authority;
  const auto port_colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // In "[::1]:8080" the colon follows the bracket, giving host "[::1]" and port "8080"; in "[::1]"
  // it does not, so there is no port. "host:" gives an empty port, which is kept empty.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      if (!is_valid_port(port)) return std::nullopt;
      parts.port = std::string(port);
    }
  }
  if (host.empty() || host.size() > max_host_length) return std::nullopt;
  if (std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
      }))
    return std::nullopt;
  parts.host = std::string(host);

  // Nothing from the first "#" on is sent.
  object = object.substr(0, object.find('#'));
  // A missing leading slash is added: "?q=1" becomes "/?q=1", and an empty object becomes "/".
  parts.object =
      object.empty() || object.front() != '/' ? "/" + std::string(object) : std::string(object);
  return parts;
}

std::string request_url(const HttpAddress& address) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = address.scheme + "://" + address.host;
  if (!address.port.empty()) url += ":" + address.port;
  url.reserve(url.size() + address.object.size());
  for (const char c : address.object) {
    if (is_unsafe_on_wire(c)) {
      const auto byte = static_cast<unsigned char>(c);
      url += '%';
      // The high nibble comes first, then the low one, so a space (0x20) becomes "%20".
      url += hex[byte >> 4];
      url += hex[byte & 0x0f];
    } else {
      url += c;
    }
  }
  return url;
}

}  // namespace platform
