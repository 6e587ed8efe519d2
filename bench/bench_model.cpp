// The download model alone, without a window or WebKit: a stand-in for the
// view's first transfer (tests/support/first_transfer.h) and the model's own
// connections, from any server, as the adapter drives them.
//
//   bench_model URL DESTINATION [--downloads N] [--connections N] [--from-part]
//
// Downloads URL to DESTINATION N times (1 unless told) in one process, so
// that what a server has shown of its limits carries over as it does in the
// program, and prints for each: the milliseconds from the first request
// until the file is saved, the most connections of the model's own open at
// once, and the count it remembers for the host afterwards.  --connections
// sets the most connections a download opens (8 unless told).  With
// --from-part there is no first transfer: the model continues an empty part
// whose source and validator (from a HEAD request) are kept with it, as a
// later run continues a part, so that only its own connections are measured.
#include <curl/curl.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/download/download.h"
#include "platform/download/host_budget.h"
#include "platform/download/part_file.h"
#include "tests/support/first_transfer.h"

namespace {

// The validator of `url`'s file, from one HEAD request.
download::Validator head_validator(const std::string& url) {
  download::Validator validator;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(
      easy, CURLOPT_HEADERFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* user) {
        const std::string line(data, size * count);
        auto* v = static_cast<download::Validator*>(user);
        if (line.rfind("ETag: ", 0) == 0) v->etag = line.substr(6, line.find('\r') - 6);
        if (line.rfind("Last-Modified: ", 0) == 0)
          v->last_modified = line.substr(15, line.find('\r') - 15);
        return size * count;
      });
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &validator);
  curl_off_t length = 0;
  if (curl_easy_perform(easy) == CURLE_OK)
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  validator.length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  curl_easy_cleanup(easy);
  return validator;
}

// A download of an empty part at `destination` that keeps `url`'s source.
std::unique_ptr<download::Download> empty_kept_part(const std::string& url,
                                                    const std::string& destination,
                                                    const download::DownloadSettings& settings) {
  const std::string part = download::part_path(destination);
  std::filesystem::remove(part);
  if (FILE* created = std::fopen(part.c_str(), "w")) std::fclose(created);
  download::store_validator(part, head_validator(url));
  download::store_source(part, {url, "", "", "bench_model", false});
  download::store_ranges(part, {});
  return download::Download::from_part(destination, settings);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s URL DESTINATION [--downloads N] [--connections N] [--from-part]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string destination = argv[2];
  int downloads = 1;
  bool from_part = false;
  download::DownloadSettings settings;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--from-part") from_part = true;
    if (option == "--downloads" && i + 1 < argc) downloads = std::atoi(argv[++i]);
    if (option == "--connections" && i + 1 < argc) settings.max_connections = std::atoi(argv[++i]);
  }
  for (int i = 0; i < downloads; ++i) {
    std::filesystem::remove(destination);
    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<download::Download> owned =
        from_part ? empty_kept_part(url, destination, settings)
                  : std::make_unique<download::Download>(settings);
    if (!owned) return 1;
    download::Download& model = *owned;
    int most = 0;
    double first_over_ms = 0;
    model.set_on_change([&] {
      most = std::max(most, model.connections());
      if (first_over_ms == 0 && model.state() != download::Download::State::first_transfer &&
          model.state() != download::Download::State::waiting_for_place)
        first_over_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
    });
    std::unique_ptr<test_support::FirstTransfer> first;
    if (from_part)
      model.resume();
    else
      first = std::make_unique<test_support::FirstTransfer>(model, url, destination,
                                                            test_support::FirstTransfer::Options{});
    const auto over = [&] {
      const auto state = model.state();
      return state == download::Download::State::saved ||
             state == download::Download::State::failed;
    };
    while (!over() || (first && first->running())) g_main_context_iteration(nullptr, TRUE);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (model.state() != download::Download::State::saved) {
      std::fprintf(stderr, "failed: %s\n", model.reason().c_str());
      return 1;
    }
    std::printf(
        "%.1f ms (the first transfer over at %.1f ms), %d connections at most, %d "
        "remembered for the host\n",
        ms, first_over_ms, most, download::connection_limit(url, 8));
    std::fflush(stdout);
  }
  return 0;
}
