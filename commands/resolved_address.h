// The address the last resolve produced; the download command hands it on.
#pragma once

#include <string>

// Empty before the first resolve and after a failed one.  Replaced whole by
// every resolve and released when the program ends.
extern std::string resolvedAddress;
