/*
 * Parses release numbers and orders them by semantic-versioning precedence. Parsing peels the text
 * from the right: build metadata after "+", then the pre-release tag after "-", then the three
 * numbers, with the whole text refused at the first bad part. Comparison works on the parsed
 * fields alone, and the same splitter and number reader serve both jobs.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace varnel::update {

namespace {

constexpr std::size_t max_version_length = 64;

// Plain range tests do not depend on the locale and accept negative `char` values, for which
// std::isdigit is undefined.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum_or_hyphen(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field: digits only, no leading zero unless it is "0".
bool read_number(std::string_view field, std::uint32_t& out) {
    // The digit test is needed because from_chars stops quietly at the first other character:
    // "12a" would read as 12. from_chars in turn catches overflow, so 4294967295 is accepted and
    // 4294967296 is not.
    if (field.empty() || !std::all_of(field.begin(), field.end(), is_digit)) return false;
    if (field.size() > 1 && field.front() == '0') return false;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    return error == std::errc{} && end == field.data() + field.size();
}

// Keeps empty parts, which lets callers refuse them: "1..2" gives "1", "", "2", and an empty text
// gives one empty part. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool valid_identifiers(std::string_view text) {
    for (const auto identifier : split(text, '.')) {
        if (identifier.empty() ||
            !std::all_of(identifier.begin(), identifier.end(), is_alnum_or_hyphen)) {
            return false;
        }
    }
    return true;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    // Also settles the case of two releases, so at most one side is empty below.
    if (a == b) return std::strong_ordering::equal;
    // A release is newer than any of its pre-releases.
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    const auto left = split(a, '.');
    const auto right = split(b, '.');
    // The first differing identifier decides. "rc.2" sorts before "rc.10" because 2 < 10, although
    // as text "10" would come first.
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        const bool x_numeric = read_number(left[i], x);
        const bool y_numeric = read_number(right[i], y);
        if (x_numeric && y_numeric) {
            if (x != y) return x <=> y;
        } else if (x_numeric != y_numeric) {
            // Numeric identifiers sort before alphanumeric ones.
            return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (left[i] != right[i]) {
            return left[i] < right[i] ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // All shared identifiers are equal here, so the longer tag is newer: "alpha" sorts before
    // "alpha.1".
    return left.size() <=> right.size();
}

}  // namespace

// `text` is not compared, so 1.2.0+a and 1.2.0+b are equal although written differently.
std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto order = major <=> other.major; order != 0) return order;
    if (auto order = minor <=> other.minor; order != 0) return order;
    if (auto order = patch <=> other.patch; order != 0) return order;
    return compare_pre_release(pre_release, other.pre_release);
}

Result<Version> parse_version(std::string_view text) {
    const auto refuse = [&] {
        return fail(fmt::format("numéro de version invalide : « {} »", text));
    };
    if (text.empty() || text.size() > max_version_length) return refuse();

    std::string_view rest = text;
    // Cut off before the search for "-", since metadata may hold hyphens too: in "1.2.0+a-b" there
    // is no pre-release tag.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(plus + 1))) return refuse();
        rest = rest.substr(0, plus);
    }
    Version version;
    version.text = std::string(text);
    // Splits at the first hyphen only, so "1.2.0-rc-1" has the tag "rc-1". A bare trailing hyphen
    // leaves an empty identifier and is refused.
    if (const auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(hyphen + 1));
        if (!valid_identifiers(version.pre_release)) return refuse();
        rest = rest.substr(0, hyphen);
    }
    const auto numbers = split(rest, '.');
    if (numbers.size() != 3 || !read_number(numbers[0], version.major) ||
        !read_number(numbers[1], version.minor) || !read_number(numbers[2], version.patch)) {
        return refuse();
    }
    return version;
}

bool is_newer(const Version& offered, const Version& running) {
    return offered > running;
}

}  // namespace varnel::update
