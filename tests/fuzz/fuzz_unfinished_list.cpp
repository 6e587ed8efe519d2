// libFuzzer target: the text of the list of unfinished downloads in the
// state folder (a GKeyFile), as the next start reads it.  A list that is
// not read says why; one that is read, written again as the program saves
// it, reads as the same downloads.
#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/download/unfinished_list.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// GLib 2.74's key file reader sets its error twice for a value with an
// unknown escape followed by a backslash at its end: it warns, frees the
// second error and returns the first, so the list is set aside as it should
// be.  Such inputs are common here, and the warning would bury the run's
// output; every other message is shown as usual.
void drop_glib_double_error(const gchar* domain, GLogLevelFlags level, const gchar* message,
                            gpointer data) {
  if (g_str_has_prefix(message, "GError set over the top of a previous GError")) return;
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log_set_handler("GLib", G_LOG_LEVEL_WARNING, &drop_glib_double_error, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto downloads = download::parse_unfinished(input, why);
  if (!downloads) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  std::string why_again;
  const auto again =
      download::parse_unfinished(download::serialize_unfinished(*downloads), why_again);
  FUZZ_CHECK(again && *again == *downloads);
  return 0;
}
