#include "app/program.h"

#include "app/runtime.h"
#include "commands/resolved_address.h"

int programStart() {
  app::runtime::initialise_program_data();
  // resolvedAddress starts empty: there is nothing else to initialise.
  // Registered before any window exists, so it runs at every ordinary end.
  app::runtime::register_exit_routine(&releaseGlobals);
  app::runtime::load_start_window();
  app::runtime::run_event_loop();
  return 0;
}

void releaseGlobals() {
  resolvedAddress.clear();
  resolvedAddress.shrink_to_fit();
}
