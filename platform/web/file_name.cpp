/*
 * Reads the plain filename parameter of a Content-Disposition header and, when its bytes are not
 * UTF-8, reinterprets them as GB18030. parameters splits the header at semicolons into name and
 * value pairs. gb18030_file_name takes the first filename and converts it with g_convert.
 * safe_file_name then cleans the result before it can serve as a file name.
 */
#include "platform/web/file_name.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace platform {
namespace {

// Compares byte by byte, folding only ASCII letters; the cast to unsigned char keeps tolower
// defined for bytes above 0x7f.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Parameter {
  std::string name;
  std::string value;
};

// The parameters after the disposition type, with quoted values unquoted.
std::vector<Parameter> parameters(std::string_view header) {
  std::vector<Parameter> result;
  // Everything before the first ';' is the disposition type and is skipped; a header with no ';'
  // has no parameters.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    const std::size_t equals = header.find_first_of("=;", i);
    // A piece with no '=' before the next ';' or the end is skipped, e.g. a bare "inline" token
    // after a semicolon.
    if (equals == std::string_view::npos || header[equals] == ';') {
      i = equals;
      continue;
    }
    Parameter parameter;
    parameter.name = std::string(header.substr(i, equals - i));
    while (!parameter.name.empty() &&
           (parameter.name.back() == ' ' || parameter.name.back() == '\t'))
      parameter.name.pop_back();
    i = equals + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        // A backslash takes the next byte literally, so "a\"b" yields a"b. The closing quote ends
        // the value, and anything after it up to the next ';' is dropped.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        parameter.value += header[i];
      }
      i = header.find(';', i);
    } else {
      // An unquoted value runs to the next ';' or to the end, with its trailing spaces trimmed.
      const std::size_t end = header.find(';', i);
      parameter.value =
          std::string(header.substr(i, end == std::string_view::npos ? end : end - i));
      while (!parameter.value.empty() && parameter.value.back() == ' ') parameter.value.pop_back();
      i = end;
    }
    result.push_back(std::move(parameter));
  }
  return result;
}

// A name that cannot leave the chosen folder nor hide itself: no path
// separators, no control characters, no leading dots.
std::string safe_file_name(std::string name) {
  // Bytes above 0x7f pass through unchanged, so multibyte UTF-8 characters survive.
  for (char& c : name)
    if (c == '/' || c == '\\' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7f) c = '_';
  // Leading dots and spaces are stripped after the replacement, so "../x" becomes ".._x" and then
  // "_x". A name made only of dots and spaces becomes empty.
  const std::size_t first = name.find_first_not_of(". ");
  return first == std::string::npos ? std::string() : name.substr(first);
}

}  // namespace

std::optional<std::string> gb18030_file_name(std::string_view content_disposition) {
  std::optional<std::string> raw;
  for (const Parameter& parameter : parameters(content_disposition)) {
    // A filename* anywhere, even after filename, yields nothing at once.
    if (ascii_iequals(parameter.name, "filename*")) return std::nullopt;
    if (ascii_iequals(parameter.name, "filename") && !raw) raw = parameter.value;
  }
  // A name that already validates as UTF-8, which includes pure ASCII, is left to the toolkit's
  // own reading.
  if (!raw || raw->empty() ||
      g_utf8_validate(raw->data(), static_cast<gssize>(raw->size()), nullptr))
    return std::nullopt;
  gsize written = 0;
  gchar* converted = g_convert(raw->data(), static_cast<gssize>(raw->size()), "UTF-8", "GB18030",
                               nullptr, &written, nullptr);
  // g_convert fails on bytes that are not valid GB18030, and then nothing is returned.
  if (!converted) return std::nullopt;
  std::string name = safe_file_name(std::string(converted, written));
  g_free(converted);
  // A name that cleaning leaves empty counts as no name.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace platform
