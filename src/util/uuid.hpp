#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// A UUID held as its 16 bytes; written as 36-character lowercase hyphenated text.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A random version 4 UUID.
    [[nodiscard]] static Uuid new_v4();

    // Accepts the hyphenated form (36 characters) and the simple form
    // (32 hexadecimal digits), in either case. Nothing otherwise.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace varnel
