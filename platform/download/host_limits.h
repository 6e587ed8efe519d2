// The run's connections per host are host_budget.h's; this name is kept
// for the code that asks only for the limits.
#pragma once

#include "platform/download/host_budget.h"
