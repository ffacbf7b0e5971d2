#pragma once

#include <string>
#include <string_view>

namespace varnel::text {

// Removes Unicode white space (line breaks included) from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);

// Writes text as a double-quoted string with backslash escapes, the way paths
// appear in our messages: "C:\\dir", "a\"b", control characters as \u{1b}.
[[nodiscard]] std::string quoted(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// the way Unicode recommends (and browsers decode).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Lowercase hexadecimal digits of the bytes, in order.
[[nodiscard]] std::string to_hex(std::string_view bytes);

}  // namespace varnel::text
