#pragma once

// The bridge's own script world. The channels that carry a page's calls and errors to the native side are
// registered in a script world of their own, which page script cannot enter: the page's script API
// (shell/js/01-core.js, in the page's world) hands each call to the one script of this world, and only that
// script, which holds the window's key, sends it on. Whatever a page posts, what reaches the native side is
// a text of bounded length that this script made.
//
// The page's script API and this script find each other before any script of the page runs, through an
// element that neither puts into the document (the "hub"): the page's side announces it on the document,
// this side takes the first announcement and no other. Calls and answers then travel as events on the hub,
// which page script never holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace shell::linux_detail {

// The name of the bridge's script world.
inline constexpr const char* bridge_world_name = "shell-bridge";

// The longest call text (in characters) the bridge sends on; a longer call is refused in the page with
// "Invalid call: the message is longer than 16777216 characters".
inline constexpr std::size_t max_call_chars = 16 * 1024 * 1024;

// The longest page error text (in characters) sent to the native side, which cuts it further.
inline constexpr std::size_t max_page_error_chars = 4096;

// The script of the bridge's world for a window whose key is `bridge_key`.
//
// Thread safety: any thread.
std::string bridge_world_script(std::string_view bridge_key);

} // namespace shell::linux_detail
