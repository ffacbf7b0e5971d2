/*
 * Sorts addresses into our own pages and web links, and picks an asset's content type from its
 * suffix.
 */
#include "shell/web_security.hpp"

#include <array>
#include <utility>

namespace varnel::shell {

bool is_app_uri(std::string_view uri) { return uri.starts_with("varnel://app/") || uri == "varnel://app"; }

bool is_external_web_uri(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://");
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // Case-sensitive: /logo.PNG matches nothing and falls back to application/octet-stream, which
    // nosniff keeps the browser from second-guessing.
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

}  // namespace varnel::shell
