#include "platform/download/unfinished_list.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <charconv>
#include <memory>

#include "platform/download/part.h"

namespace download {
namespace {

struct KeyFileUnref {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using TextPtr = std::unique_ptr<gchar, decltype(&g_free)>;

// Written after every download, so that a list cut short lacks it, and with
// their count, so that one cut between two downloads is noticed too.
constexpr char end_group[] = "end";
constexpr char count_key[] = "downloads";

// GKeyFile reads back only UTF-8.  A value that is not (a file name in
// another encoding) goes under "<key>-bytes" with C escapes, which are
// plain ASCII.
constexpr char bytes_suffix[] = "-bytes";

void write_text(GKeyFile* file, const std::string& group, const std::string& key,
                const std::string& value) {
  if (g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    g_key_file_set_string(file, group.c_str(), key.c_str(), value.c_str());
    return;
  }
  const TextPtr escaped(g_strescape(value.c_str(), nullptr), &g_free);
  g_key_file_set_string(file, group.c_str(), (key + bytes_suffix).c_str(), escaped.get());
}

// Reads `key` into `value`; false, with `why` set, when it is missing or
// not text.
bool read_text(GKeyFile* file, const char* group, const std::string& key, std::string& value,
               std::string& why) {
  const std::string bytes_key = key + bytes_suffix;
  const bool escaped = g_key_file_has_key(file, group, bytes_key.c_str(), nullptr);
  GError* raw_error = nullptr;
  const TextPtr text(
      g_key_file_get_string(file, group, escaped ? bytes_key.c_str() : key.c_str(), &raw_error),
      &g_free);
  const ErrorPtr error(raw_error);
  if (!text) {
    why = error->message;
    return false;
  }
  if (!escaped) {
    value = text.get();
    return true;
  }
  const TextPtr raw(g_strcompress(text.get()), &g_free);
  value = raw.get();
  return true;
}

bool read_number(GKeyFile* file, const char* group, const char* key, std::uint64_t& number,
                 std::string& why) {
  std::string text;
  if (!read_text(file, group, key, text, why)) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    why = std::string(key) + " is not a number: " + text;
    return false;
  }
  return true;
}

bool read_download(GKeyFile* file, const char* group, UnfinishedDownload& download,
                   std::string& why) {
  // Lists of earlier versions also name the address and the version of the
  // file; the part's attributes are what counts, and those keys are passed
  // over.
  return read_text(file, group, "part", download.part, why) &&
         read_text(file, group, "destination", download.destination, why);
}

// Whether the groups end with the end group, which counts the others.
bool is_whole(GKeyFile* file, gchar** groups, gsize count, std::string& why) {
  if (count == 0 || g_strcmp0(groups[count - 1], end_group) != 0) {
    why = "the list ends before its last line";
    return false;
  }
  std::uint64_t written = 0;
  if (!read_number(file, end_group, count_key, written, why)) return false;
  if (written == count - 1) return true;
  why = "the list names " + std::to_string(written) + " downloads and holds " +
        std::to_string(count - 1);
  return false;
}

// Moves the list at `path` out of the way, under a name that says when.
SetAside set_aside(const std::string& path, std::string reason) {
  const std::string stem = path + ".broken-" + std::to_string(g_get_real_time() / G_USEC_PER_SEC);
  std::string target = stem;
  for (int n = 2; g_file_test(target.c_str(), G_FILE_TEST_EXISTS); ++n)
    target = stem + "-" + std::to_string(n);
  if (g_rename(path.c_str(), target.c_str()) != 0) target.clear();
  return {std::move(reason), std::move(target)};
}

std::string list_path(const std::string& folder) {
  const TextPtr path(g_build_filename(folder.c_str(), unfinished_file_name, nullptr), &g_free);
  return path.get();
}

}  // namespace

std::string default_unfinished_folder() {
  const TextPtr folder(g_build_filename(g_get_user_state_dir(), "valdrune", nullptr), &g_free);
  return folder.get();
}

std::optional<std::vector<UnfinishedDownload>> parse_unfinished(std::string_view text,
                                                                std::string& why) {
  const KeyFilePtr file(g_key_file_new());
  GError* raw_error = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                 &raw_error)) {
    const ErrorPtr error(raw_error);
    why = error->message;
    return std::nullopt;
  }

  gsize count = 0;
  const std::unique_ptr<gchar*, StrvFree> groups(g_key_file_get_groups(file.get(), &count));
  if (!is_whole(file.get(), groups.get(), count, why)) return std::nullopt;

  std::vector<UnfinishedDownload> downloads;
  for (gsize i = 0; i + 1 < count; ++i) {
    UnfinishedDownload download;
    if (!read_download(file.get(), groups.get()[i], download, why)) {
      why = "[" + std::string(groups.get()[i]) + "] " + why;
      return std::nullopt;
    }
    downloads.push_back(std::move(download));
  }
  return downloads;
}

UnfinishedList load_unfinished(const std::string& folder) {
  const std::string path = list_path(folder);
  gchar* raw_text = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  if (!g_file_get_contents(path.c_str(), &raw_text, &size, &raw_error)) {
    const ErrorPtr error(raw_error);
    if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return {};
    return {{}, set_aside(path, error->message)};
  }
  const TextPtr text(raw_text, &g_free);

  std::string why;
  auto downloads = parse_unfinished(std::string_view(text.get(), size), why);
  if (!downloads) return {{}, set_aside(path, why)};
  UnfinishedList list;
  for (UnfinishedDownload& download : *downloads)
    // A part that is gone can no longer be continued.  It stays in the file
    // until the next save, which leaves it out.
    if (file_size(download.part)) list.downloads.push_back(std::move(download));
  return list;
}

std::string serialize_unfinished(const std::vector<UnfinishedDownload>& downloads) {
  const KeyFilePtr file(g_key_file_new());
  g_key_file_set_comment(file.get(), nullptr, nullptr,
                         " Downloads that Valdrune has not finished. Written by the program.",
                         nullptr);
  std::size_t number = 0;
  for (const auto& download : downloads) {
    const std::string group = "download " + std::to_string(++number);
    write_text(file.get(), group, "part", download.part);
    write_text(file.get(), group, "destination", download.destination);
  }
  write_text(file.get(), end_group, count_key, std::to_string(downloads.size()));

  gsize size = 0;
  const TextPtr data(g_key_file_to_data(file.get(), &size, nullptr), &g_free);
  return std::string(data.get(), size);
}

bool save_unfinished(const std::string& folder, const std::vector<UnfinishedDownload>& downloads) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
  const std::string data = serialize_unfinished(downloads);
  GError* error = nullptr;
  // Written to a new file beside the list, flushed, and renamed over it.
  const bool written = g_file_set_contents_full(list_path(folder).c_str(), data.data(),
                                                static_cast<gssize>(data.size()),
                                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
  const ErrorPtr owned(error);
  return written;
}

}  // namespace download
