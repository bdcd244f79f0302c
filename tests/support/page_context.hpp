#pragma once

// The pages a shell test serves: each text stored compressed, as the embed tool stores the agent's pages,
// under its key ("/index.html"), with the agent's own capability, so a page's calls are granted or refused
// as in the agent. The compressed bytes live as long as the context.

#include <map>
#include <memory>
#include <shell/context.hpp>
#include <shell/window.hpp>
#include <string>

namespace zelk::test {

std::shared_ptr<shell::Context> context_with_pages(const std::map<std::string, std::string>& pages);

// A plain window showing `page` (a key without its leading slash, with any query).
shell::WindowSpec page_window(std::string label, std::string page, std::string title, int width, int height);

} // namespace zelk::test
