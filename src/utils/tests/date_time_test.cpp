/*
 * Tests RFC 3339 parsing and formatting: parse_rfc3339 turns text into a UTC instant or a
 * DateTimeParseError, and format_rfc3339 writes an instant back in UTC. Tables of inputs pin down
 * offset normalisation, each refusal reason and its text, fraction digits, leap-second ordering
 * and the day-count conversions underneath.
 */
#include "utils/date_time.h"

#include <gtest/gtest.h>

namespace varnhold::utils {
namespace {

struct ParseCase {
    const char* input;
    // A null formatted form marks an input that must be refused with this error; accepted cases
    // leave error at its default.
    const char* formatted;  // expected UTC form, or nullptr when refused
    DateTimeParseError error = DateTimeParseError::Invalid;
};

TEST(Rfc3339, ParsesAndNormalisesToUtc) {
    // Offsets are subtracted to reach UTC: 10:00 at +02:00 is 08:00Z, and 23:30 at -01:00 on 29
    // February crosses into 1 March. Lower-case separators and a space in place of T are accepted.
    const ParseCase cases[] = {
        {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
        {"2024-05-01T10:00:00-05:30", "2024-05-01T15:30:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456Z"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
        {"2024-05-01T10:00:00.1234567891234z", "2024-05-01T10:00:00.123456789Z"},  // digits past nine dropped
        {"2024-05-01t10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01 10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00Z"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
        {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},  // leap second kept
        {"2024-05-01T10:00:00\xE2\x88\x92"
         "01:00",
         "2024-05-01T11:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.input);
        // The error text is built only when the assertion fails, that is only when no value
        // exists.
        ASSERT_TRUE(t.has_value()) << c.input << ": " << text(t.error());
        EXPECT_EQ(format_rfc3339(*t), c.formatted) << c.input;
    }
}

TEST(Rfc3339, RefusesWithTheReason) {
    using E = DateTimeParseError;
    // Length is judged first: under 19 characters, or an offset cut short, gives TooShort even
    // when a character is also wrong, as in the 10-character case.
    const ParseCase cases[] = {
        {"", nullptr, E::TooShort},
        {"2024-05-0X", nullptr, E::TooShort},  // under 19 characters
        {"2024-05-01T10:00:00", nullptr, E::TooShort},
        {"2024-05-01T10:00:00+02", nullptr, E::TooShort},
        {"2024-05-01T10:00:00+02:0", nullptr, E::TooShort},
        {"2024-05-01X10:00:00Z", nullptr, E::Invalid},
        {"2024/05/01T10:00:00Z", nullptr, E::Invalid},
        {"2024-05-01T10:00:00.Z", nullptr, E::Invalid},
        {"2024-05-01T10:00:00 Z", nullptr, E::Invalid},
        {"2024-05-01T10:00:00+0200", nullptr, E::Invalid},
        {"2024-13-01T10:00:00Z", nullptr, E::OutOfRange},
        {"2024-00-01T10:00:00Z", nullptr, E::OutOfRange},
        {"2023-02-29T10:00:00Z", nullptr, E::OutOfRange},
        {"2024-05-01T24:00:00Z", nullptr, E::OutOfRange},
        {"2024-05-01T10:60:00Z", nullptr, E::OutOfRange},
        {"2024-05-01T10:00:61Z", nullptr, E::OutOfRange},
        {"2024-05-01T10:00:00+02:60", nullptr, E::OutOfRange},
        {"2024-05-01T10:00:00Zjunk", nullptr, E::TooLong},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.input);
        // Likewise the parsed value is formatted only when the assertion fails, that is only when
        // a value exists.
        ASSERT_FALSE(t.has_value()) << c.input << " parsed as " << format_rfc3339(*t);
        EXPECT_EQ(text(t.error()), text(c.error)) << c.input;
    }
}

TEST(Rfc3339, ReasonTexts) {
    EXPECT_EQ(text(DateTimeParseError::TooShort), "premature end of input");
    EXPECT_EQ(text(DateTimeParseError::Invalid), "input contains invalid characters");
    EXPECT_EQ(text(DateTimeParseError::OutOfRange), "input is out of range");
    EXPECT_EQ(text(DateTimeParseError::TooLong), "trailing input");
}

TEST(Rfc3339, FractionUsesFewestExactDigits) {
    // The fraction takes 3, 6 or 9 digits, the fewest that show the nanoseconds exactly; years
    // past 9999 gain a leading sign.
    EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339({0, 120'000'000}), "1970-01-01T00:00:00.120Z");
    EXPECT_EQ(format_rfc3339({0, 120'300'000}), "1970-01-01T00:00:00.120300Z");
    EXPECT_EQ(format_rfc3339({0, 120'300'001}), "1970-01-01T00:00:00.120300001Z");
    EXPECT_EQ(format_rfc3339({253402300799, 0}), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339({253402300800, 0}), "+10000-01-01T00:00:00Z");
}

TEST(Rfc3339, OrdersLeapSecondAfterSecond59) {
    // Second 60 must sort after the last nanosecond of second 59 and before the next minute.
    auto leap = parse_rfc3339("2016-12-31T23:59:60Z");
    auto before = parse_rfc3339("2016-12-31T23:59:59.999999999Z");
    auto after = parse_rfc3339("2017-01-01T00:00:00Z");
    ASSERT_TRUE(leap && before && after);
    EXPECT_LT(*before, *leap);
    EXPECT_LT(*leap, *after);
}

TEST(CivilDays, RoundTripsAcrossEras) {
    // Each day count must survive a trip to year, month and day and back, negative counts
    // included.
    for (std::int64_t days : {-800000LL, -719468LL, -1LL, 0LL, 1LL, 11016LL, 2932896LL}) {
        std::int64_t y;
        unsigned m, d;
        civil_from_days(days, y, m, d);
        EXPECT_EQ(days_from_civil(y, m, d), days);
    }
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
}  // namespace varnhold::utils
