/*
 * Reads the clock and converts UTC times to and from RFC 3339 text. Parsing moves one position
 * through the text: `read_digits` and `expect` advance it on success and leave it alone on
 * failure. Fields are read first, ranges are checked next, and only then is the time computed.
 */
#include "util/time.hpp"

#include <cctype>

#include <date/date.h>

namespace varnel::time {

UtcTime now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
}

std::string to_rfc3339(UtcTime time) {
    using namespace std::chrono;
    // `floor` rounds towards the past, so `nanos` is never negative, even before 1970: half a
    // second before the epoch is second -1 plus 500000000.
    const auto whole_seconds = floor<seconds>(time);
    const auto nanos = (time - whole_seconds).count();
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", whole_seconds);
    if (nanos != 0) {
        char digits[10];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
        // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 is
        // written .500, 250000 is .000250 and 1500 is .000001500.
        std::size_t count = 9;
        if (nanos % 1'000'000 == 0) {
            count = 3;
        } else if (nanos % 1'000 == 0) {
            count = 6;
        }
        text += '.';
        text.append(digits, count);
    }
    text += "+00:00";
    return text;
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

// Consumes one character if it is among those in `one_of`.
bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
    if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    const auto year = read_digits(text, pos, 4);
    if (!year || !expect(text, pos, "-")) return std::nullopt;
    const auto month = read_digits(text, pos, 2);
    if (!month || !expect(text, pos, "-")) return std::nullopt;
    const auto day = read_digits(text, pos, 2);
    // The date and time may be separated by `T`, `t` or a space.
    if (!day || !expect(text, pos, "Tt ")) return std::nullopt;
    const auto hour = read_digits(text, pos, 2);
    if (!hour || !expect(text, pos, ":")) return std::nullopt;
    const auto minute = read_digits(text, pos, 2);
    if (!minute || !expect(text, pos, ":")) return std::nullopt;
    const auto second = read_digits(text, pos, 2);
    if (!second) return std::nullopt;

    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Digits beyond nanoseconds are read and dropped.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".5" reads as 5 and eight more zeros make
        // 500000000. With nine digits or more there is nothing to add.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }

    minutes offset{0};
    if (expect(text, pos, "Zz")) {
        // UTC
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto offset_hours = read_digits(text, pos, 2);
        if (!offset_hours || !expect(text, pos, ":")) return std::nullopt;
        const auto offset_minutes = read_digits(text, pos, 2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        // The sign covers hours and minutes together: -05:30 is -330 minutes.
        offset = minutes{sign * (*offset_hours * 60 + *offset_minutes)};
    } else {
        // The offset is mandatory, since a time without one would not name a definite instant.
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // Construction does not check the date; 30 February gets this far and is refused by `ok()`
    // below.
    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*day)}};
    // A leap second (60) is accepted and folded into the next second, as RFC 3339 allows it.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262: a time
    // outside (a manifest's "expires 9999") cannot be held, and is refused
    // rather than left to overflow.
    if (*year < 1678 || *year > 2261) return std::nullopt;

    const auto local = date::sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second} +
                       nanoseconds{nanos};
    // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00+02:00 is
    // 10:00 UTC. It stays under a day, and the accepted years stop months short of the 64-bit
    // limits, so it cannot cause an overflow.
    return time_point_cast<nanoseconds>(local - offset);
}

}  // namespace varnel::time
