/*
 * Loads the address of the last resolve into the window's web view.
 */
#include "commands/download.h"

#include "commands/resolved_address.h"
#include "ui/main_window.h"

namespace commands {

void onDownloadClicked(ui::MainWindow& window) { window.navigate(resolvedAddress); }

}  // namespace commands
