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
#include "platform/http/http_fetch.h"
#include "platform/http/system_proxy.h"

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

  // The program asks the desktop's proxy settings at every fetch, which the
  // minimal GET does not: the second anchor adds that lookup to it.
  auto minimal_get_with_proxy_lookup = [](const std::string& address) {
    platform::system_proxy_for(address);
    return minimal_get(address);
  };
  auto program = [](const std::string& address) { return platform::fetch(address); };
  for (const auto& [name, size] : bodies) {
    const std::string address = server.file_address(std::to_string(size));
    // All warm up once: the program's session opens at its first fetch.
    time_fetches(program, address, 1, size);
    time_fetches(minimal_get, address, 1, size);
    time_fetches(minimal_get_with_proxy_lookup, address, 1, size);
    std::vector<double> ours, anchor, anchor_with_lookup;
    for (int run = 0; run < runs; ++run) {
      // Each run in another order, so that none always follows another.
      for (int turn = 0; turn < 3; ++turn) {
        switch ((run + turn) % 3) {
          case 0:
            ours.push_back(time_fetches(program, address, fetches, size));
            break;
          case 1:
            anchor.push_back(time_fetches(minimal_get, address, fetches, size));
            break;
          case 2:
            anchor_with_lookup.push_back(
                time_fetches(minimal_get_with_proxy_lookup, address, fetches, size));
            break;
        }
      }
    }
    const double per_fetch = 1000.0 / fetches;  // ms per run -> µs per fetch
    const std::string what = std::string("resolve, ") + name + " body (µs per fetch)";
    bench::print_row(what, bench::median(ours) * per_fetch, "minimal libcurl GET",
                     bench::median(anchor) * per_fetch, size > 1000 ? 1.1 : 1.05);
    bench::print_row(what, bench::median(ours) * per_fetch, "the same with the proxy lookup",
                     bench::median(anchor_with_lookup) * per_fetch, 0);
  }
  platform::end_http_session();
  curl_global_cleanup();
  return 0;
}
