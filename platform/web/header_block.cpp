/*
 * Finds one header's value by scanning the CR LF separated lines of a raw answer head.
 */
#include "platform/web/header_block.h"

#include <glib.h>

namespace platform {

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  // The part before the first CR LF is the status line and is never matched.
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const std::size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(
        line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
    const std::size_t colon = line.find(':');
    // The colon must come right after the name, so a search for "Content" does not match a
    // "Content-Type" line.
    if (colon == name.size() && g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    // A last line with no CR LF gives npos here, and the loop ends after checking that line.
    line_start = line_end;
  }
  return std::nullopt;
}

}  // namespace platform
