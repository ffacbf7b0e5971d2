#pragma once

#include <string_view>

// The rules our web view lives by: the only page origin, the IPC origin and
// the Content-Security-Policy every page is served with.
namespace varnel::shell {

inline constexpr std::string_view app_scheme = "varnel";
inline constexpr std::string_view app_origin = "varnel://app";
inline constexpr std::string_view app_start_uri = "varnel://app/index.html";
inline constexpr std::string_view ipc_scheme = "ipc";

// No inline script, no eval; styles may be inline (the front end's style
// attributes); the page may only talk to the IPC channel.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost";

// The page-side function the shell calls to deliver an event.
inline constexpr std::string_view event_bridge_function = "window.__varnelEmit";

// True for addresses inside our own app (the only ones the view may show).
[[nodiscard]] bool is_app_uri(std::string_view uri);
// True for addresses that belong in the user's browser.
[[nodiscard]] bool is_external_web_uri(std::string_view uri);
// Content type of a compiled-in asset, from its file name.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace varnel::shell
