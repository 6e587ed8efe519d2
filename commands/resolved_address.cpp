/*
 * Defines the shared resolved address, which starts empty.
 */
#include "commands/resolved_address.h"

std::string resolvedAddress;
