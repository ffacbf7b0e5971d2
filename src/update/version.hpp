#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Release numbers as the update server and the program write them.
namespace varnel::update {

// "major.minor.patch", optionally followed by "-" and a pre-release tag
// ("0.2.0-rc.1"). Build metadata after "+" is kept in `text` but plays no
// part in ordering.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::string pre_release;  // empty for a release
    std::string text;         // as written, also the folder name of an installed copy

    // Semantic-versioning precedence: numbers first, then a pre-release sorts
    // before its release, identifiers compared numerically or as text.
    [[nodiscard]] std::strong_ordering operator<=>(const Version& other) const;
    [[nodiscard]] bool operator==(const Version& other) const {
        return (*this <=> other) == std::strong_ordering::equal;
    }
};

// Strict reading: no leading "v", no leading zeros, letters only in the tags,
// at most 64 characters. The text is also used as a folder name, so nothing
// that could make a path ("/", "..") gets through.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// True when `offered` is strictly newer than `running`.
[[nodiscard]] bool is_newer(const Version& offered, const Version& running);

}  // namespace varnel::update
