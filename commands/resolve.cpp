#include "commands/resolve.h"

#include <algorithm>

#include "commands/resolved_address.h"
#include "platform/http/http_fetch.h"
#include "ui/main_window.h"

namespace commands {

std::string query_address(std::string_view page) {
  std::string query;
  query.reserve(queryPrefix.size() + page.size());
  query.append(queryPrefix).append(page);
  return query;
}

std::string body_text(std::string body) {
  body.resize(std::min(body.find('\0'), body.size()));
  return body;
}

void onResolveClicked(ui::MainWindow& window) {
  std::string text;
  {
    // Each step's input goes out of scope as soon as the next step has it.
    std::string body;
    {
      const std::string query = query_address(window.read_content(ui::EditBox::编辑框1));
      body = platform::fetch(query);
    }
    text = body_text(std::move(body));
  }
  resolvedAddress = std::move(text);  // the old address is released here
  window.write_content(ui::EditBox::编辑框2, resolvedAddress);
}

}  // namespace commands
