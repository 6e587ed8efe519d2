#include "commands/resolve.h"

// RESOLVER_HOST ("host" or "host:port") is set when the program is built.
const std::string_view commands::queryPrefix = "http://" RESOLVER_HOST "/pan/ct.php?url=";
