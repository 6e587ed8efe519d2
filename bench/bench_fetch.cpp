// Resolve: the program's fetch of a small and of a 64 KiB body from a server
// on 127.0.0.1, against the least code that makes the same GET with libcurl,
// in the same process and run.
//
//   bench_fetch [--runs N] [--fetches N]
#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "platform/http_fetch.h"
#include "platform/system_proxy.h"

namespace {

std::size_t append(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The anchor: a plain GET, one handle and one connection per fetch, as the
// program makes it.
std::string minimal_get(const std::string& address) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// Milliseconds for `fetches` fetches of `address`, each checked for its size.
template <typename Fetch>
double time_fetches(Fetch fetch, const std::string& address, int fetches, std::size_t size) {
  const auto start = bench::Clock::now();
  for (int i = 0; i < fetches; ++i)
    if (fetch(address).size() != size) throw std::runtime_error("short body from " + address);
  return bench::milliseconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, fetches = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::atoi(argv[i + 1]);
    if (option == "--fetches") fetches = std::atoi(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::ScratchFolder folder("fetch");
  const std::pair<const char*, std::size_t> bodies[] = {{"100 B", 100}, {"64 KiB", 64 * 1024}};
  for (const auto& [name, size] : bodies) folder.write_file(std::to_string(size), size);
  bench::FileServer server(folder.path());

  for (const auto& [name, size] : bodies) {
    const std::string address = server.file_address(std::to_string(size));
    auto program = [](const std::string& a) { return platform::fetch(a); };
    // Both warm up once: the program's session opens at its first fetch.
    time_fetches(program, address, 1, size);
    time_fetches(minimal_get, address, 1, size);
    std::vector<double> ours, anchor;
    for (int run = 0; run < runs; ++run) {
      // Alternating which goes first, so that neither always follows the other.
      if (run % 2) anchor.push_back(time_fetches(minimal_get, address, fetches, size));
      ours.push_back(time_fetches(program, address, fetches, size));
      if (!(run % 2)) anchor.push_back(time_fetches(minimal_get, address, fetches, size));
    }
    const double per_fetch = 1000.0 / fetches;  // ms per run -> µs per fetch
    bench::print_row(std::string("resolve, ") + name + " body (µs per fetch)",
                     bench::median(ours) * per_fetch, "minimal libcurl GET",
                     bench::median(anchor) * per_fetch, size > 1000 ? 1.1 : 1.05);
  }

  // What the program does that the anchor does not: ask the desktop's proxy
  // settings for every fetch.
  const std::string address = server.file_address("100");
  std::vector<double> lookups;
  for (int run = 0; run < runs; ++run) {
    const auto start = bench::Clock::now();
    for (int i = 0; i < fetches; ++i) platform::system_proxy_for(address);
    lookups.push_back(bench::milliseconds_since(start));
  }
  bench::print_row("of which the desktop proxy lookup (µs per fetch)",
                   bench::median(lookups) * 1000.0 / fetches, "", 0, 0);
  platform::end_http_session();
  curl_global_cleanup();
  return 0;
}
