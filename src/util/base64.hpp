#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::base64 {

// Standard alphabet (A–Z a–z 0–9 + /) with `=` padding, no line breaks.
[[nodiscard]] std::string encode(std::string_view bytes);

// Nothing when the text is not padded standard Base64.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace varnel::base64
