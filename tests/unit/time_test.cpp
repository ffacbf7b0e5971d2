/*
 * Checks writing and reading of RFC 3339 times. Output is in UTC with a +00:00 offset, input may
 * carry any offset, and what is malformed or outside the clock's range gives no value.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace varnel::time {
namespace {

using namespace std::chrono;

// Builds the expected instant from numbers alone, without going through the parser under test.
UtcTime at(long long seconds_since_epoch, long long nanos) {
    return UtcTime{std::chrono::seconds{seconds_since_epoch} + nanoseconds{nanos}};
}

TEST(Rfc3339, WritesUtcWithOffsetAndAsFewFractionDigitsAsNeeded) {
    const long long t = 1'781'600'629;  // 2026-06-16T09:03:49Z
    struct Case {
        long long nanos;
        const char* expected;
    };
    // The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 120 ms gives .120,
    // and 1 ns needs all nine.
    const Case cases[] = {
        {0, "2026-06-16T09:03:49+00:00"},
        {120'000'000, "2026-06-16T09:03:49.120+00:00"},
        {123'456'000, "2026-06-16T09:03:49.123456+00:00"},
        {123'456'789, "2026-06-16T09:03:49.123456789+00:00"},
        {1, "2026-06-16T09:03:49.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_rfc3339(at(t, c.nanos)), c.expected);
}

TEST(Rfc3339, ReadsAnyOffsetAndConvertsToUtc) {
    const auto expected = at(1'781'600'629, 500'000'000);
    // The offset is subtracted: 11:03 at +02:00 and 04:33 at -04:30 are both 09:03 UTC. Lower-case
    // t and z are accepted.
    for (const char* text : {"2026-06-16T09:03:49.5+00:00", "2026-06-16T09:03:49.500Z",
                             "2026-06-16T11:03:49.5+02:00", "2026-06-16T04:33:49.5-04:30",
                             "2026-06-16t09:03:49.500000000z"}) {
        const auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

TEST(Rfc3339, RefusesWhatIsNotRfc3339) {
    for (const char* text :
         {"", "2026-06-16", "2026-06-16T09:03:49", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
          "2026-06-16T24:00:00Z", "2026-06-16T09:03:49.Z", "2026-06-16T09:03:49+0200",
          "2026-06-16T09:03:49Z trailing", "hier"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
}

// Found by fuzzing the update manifest: a far year overflowed the clock.
TEST(Rfc3339, RefusesTimesTheClockCannotHold) {
    // A signed 64-bit count of nanoseconds from 1970 reaches about 292 years each way, ending in
    // April 2262.
    for (const char* text : {"7027-03-01T00:00:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z",
                             "2262-06-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_rfc3339(text)) << text;
    }
    EXPECT_TRUE(parse_rfc3339("2261-12-31T23:59:59Z"));
    EXPECT_TRUE(parse_rfc3339("1678-01-01T00:00:00Z"));
}

TEST(Rfc3339, RoundTripsAndSortsAsText) {
    const auto first = now();
    const auto second = first + nanoseconds{1};
    EXPECT_EQ(parse_rfc3339(to_rfc3339(first)), first);
    // Order holds even when the fractions differ in length, because '+' sorts before both '.' and
    // the digits.
    EXPECT_LT(to_rfc3339(first), to_rfc3339(second));
}

}  // namespace
}  // namespace varnel::time
