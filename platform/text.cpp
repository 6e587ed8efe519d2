#include "platform/text.h"

#include <glib.h>

#include <memory>

namespace platform {

std::string to_utf8(std::string_view bytes) {
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
  const std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), &g_free);
  return valid.get();
}

std::string format_size(std::uint64_t bytes) {
  // GLib says "0 bytes" below a KiB, in English unless its catalogue for
  // the user's language is installed; the units above it read the same in
  // every language.
  if (bytes < 1024) return std::to_string(bytes) + " 字节";
  const std::unique_ptr<gchar, decltype(&g_free)> text(
      g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS), &g_free);
  return text.get();
}

}  // namespace platform
