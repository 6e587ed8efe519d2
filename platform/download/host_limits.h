// How many connections each server has shown that it serves at once,
// remembered for the run.
#pragma once

#include <string>

namespace download {

// "host:port" of an http or https address (the scheme's port when it names
// none), or the empty string for anything else.
std::string host_key(const std::string& url);

// The most connections to open to the server of `url` at once: `fallback`
// until a server has refused more.
int connection_limit(const std::string& url, int fallback);
// Remembers that the server of `url` serves at most `limit` connections;
// a higher limit than the one remembered changes nothing.
void lower_connection_limit(const std::string& url, int limit);

}  // namespace download
