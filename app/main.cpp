/*
 * Runs programStart through the run-time layer, which afterwards runs the exit routines and
 * returns programStart's status as the exit status.
 */
#include "app/program.h"
#include "app/runtime.h"

int main() { return app::runtime::run_program(&programStart); }
