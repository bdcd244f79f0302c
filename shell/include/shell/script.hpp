#pragma once

// The page side of the shell: the script API every page receives, and the one escaping function through
// which native text reaches JavaScript.

#include <shell/assets.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The scheme of the embedded pages: "app://localhost/index.html".
inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_host = "localhost";

// A JavaScript string literal (double-quoted) that evaluates to exactly `text`. Escapes quotes, backslashes,
// control characters, U+2028/U+2029 and "</" so the result is safe anywhere in a script or an HTML
// <script> element. Invalid UTF-8 bytes become U+FFFD.
//
// Thread safety: any thread.
std::string to_js_string(std::string_view text);

// The scripts injected at document start into every page, in order: the core script API (window.__SHELL__:
// core.invoke, event.listen, window.getCurrentWindow and the drag regions) followed by the six plug-in
// scripts, each of which adds its one API object only when window.__SHELL__ exists. The application puts
// them into its context (ContextSources::scripts); a context without scripts gets these.
//
// Thread safety: any thread.
const std::vector<EmbeddedText>& page_scripts();

// The address of an embedded page, e.g. "app://localhost/notification.html?x=1" for
// "notification.html?x=1". A leading '/' on the page is allowed.
//
// Thread safety: any thread.
std::string page_url(std::string_view page);

} // namespace shell
