// The resolve command: asks the resolver service for the direct address of
// the page in 编辑框1, keeps it and shows it in 编辑框2.
#pragma once

#include <string>
#include <string_view>

namespace ui {
class MainWindow;
}

namespace commands {

// What every query address starts with; the page address follows it as it
// is.  Defined in query_prefix.cpp, which each program compiles with its own
// resolver host: there is no way to change it at run time.
extern const std::string_view queryPrefix;

// The query address for a page address: the prefix followed directly by it.
std::string query_address(std::string_view page);

// The text of a response body: its bytes up to the first zero byte.
std::string body_text(std::string body);

// Runs when 按钮1 ("解析") is clicked.  The request is made on the GUI thread
// and the window waits for it.  Every run replaces resolvedAddress, with the
// empty text when the request fails.
void onResolveClicked(ui::MainWindow& window);

}  // namespace commands
