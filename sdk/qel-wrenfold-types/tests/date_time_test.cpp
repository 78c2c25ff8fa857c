/*
 * Tests DateTime, an instant stored as signed seconds from the Unix epoch plus non-negative
 * nanoseconds. It covers the readers and writers for RFC 3339 with and without offsets, HTTP dates
 * and epoch seconds, and conversions from milliseconds, fractional seconds, nanoseconds and
 * system_clock. Tables fix the exact text of every reader and writer error. A seeded random round
 * trip checks that each format reads back what it writes, within that format's precision. Death
 * tests cover nanosecond arguments of a whole second or more.
 */
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/fatal.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qel_wrenfold_types::date_time {
namespace {

using F = DateTimeFormat;

// nanos must stay below 1'000'000'000, or the call exits, as the death test at the end shows.
DateTime dt(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime::from_secs_and_nanos(seconds, nanos); }

// On failure, records the error's display text and returns dt(0), so the caller's comparison also
// fails instead of stopping the test.
DateTime read(std::string_view text, F format) {
    auto value = DateTime::from_str(text, format);
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : fmt::display_string(value.error()));
    return value.value_or(dt(0));
}

std::string write(const DateTime& value, F format) {
    auto text = value.format(format);
    EXPECT_TRUE(text.has_value()) << fmt::debug_string(value);
    return text.value_or("");
}

// display holds the complete expected error text, prefix included.
struct ErrorCase {
    F format;
    std::string input;
    std::string display;
};

// Prefix shared by every error that comes from the RFC 3339 grammar itself.
const std::string RFC = "invalid date-time: invalid RFC-3339 date-time: ";

TEST(DateTimeParse, EveryReaderErrorText) {
    // Rfc3339 refuses input that does not end in an uppercase Z before parsing anything, so empty
    // text and a lowercase z both get the offset message. Rfc3339WithOffset parses the grammar, so
    // its errors name the failing component. A leap second is accepted only as the last second of
    // a month in UTC, so 2016-12-30 fails, and so does 23:59:60+01:00, which is 22:59:60 in UTC.
    const std::vector<ErrorCase> cases = {
        // RFC 3339
        {F::Rfc3339, "2024-01-01T00:00:00+01:00",
         "invalid date-time: Wrenfold does not support timezone offsets in RFC-3339 date times"},
        {F::Rfc3339, "", "invalid date-time: Wrenfold does not support timezone offsets in RFC-3339 date times"},
        {F::Rfc3339, "2024-01-01T00:00:00z",
         "invalid date-time: Wrenfold does not support timezone offsets in RFC-3339 date times"},
        {F::Rfc3339, "2024-01-01 00:00:00Z",
         "invalid date-time: RFC-3339 only allows `T` as a separator for date-time values"},
        {F::Rfc3339WithOffset, "2024-01-01", RFC + "the 'separator' component could not be parsed"},
        {F::Rfc3339WithOffset, "", RFC + "the 'year' component could not be parsed"},
        {F::Rfc3339, "20x4-01-01T00:00:00Z", RFC + "the 'year' component could not be parsed"},
        {F::Rfc3339, "2024/01-01T00:00:00Z", RFC + "a character literal was not valid"},
        {F::Rfc3339, "2024-1x-01T00:00:00Z", RFC + "the 'month' component could not be parsed"},
        {F::Rfc3339, "2024-01+01T00:00:00Z", RFC + "a character literal was not valid"},
        {F::Rfc3339, "2024-01-0xT00:00:00Z", RFC + "the 'day' component could not be parsed"},
        {F::Rfc3339, "2024-01-01T0x:00:00Z", RFC + "the 'hour' component could not be parsed"},
        {F::Rfc3339, "2024-01-01T00-00:00Z", RFC + "a character literal was not valid"},
        {F::Rfc3339, "2024-01-01T00:0x:00Z", RFC + "the 'minute' component could not be parsed"},
        {F::Rfc3339, "2024-01-01T00:00:0xZ", RFC + "the 'second' component could not be parsed"},
        {F::Rfc3339, "2024-01-01T00:00:00.Z", RFC + "the 'subsecond' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00", RFC + "the 'offset hour' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00x", RFC + "the 'offset hour' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+24:00", RFC + "the 'offset hour' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+1:00", RFC + "the 'offset hour' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+01", RFC + "a character literal was not valid"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+01:6", RFC + "the 'offset minute' component could not be parsed"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+01:60", RFC + "offset minute was not in range"},
        {F::Rfc3339, "2024-01-01T00:00:00ZZ", RFC + "unexpected trailing characters; the end of input was expected"},
        {F::Rfc3339WithOffset, "2024-01-01T00:00:00+01:00 ",
         RFC + "unexpected trailing characters; the end of input was expected"},
        {F::Rfc3339, "2024-13-01T00:00:00Z", RFC + "month was not in range"},
        {F::Rfc3339, "2024-00-01T00:00:00Z", RFC + "month was not in range"},
        {F::Rfc3339, "2023-02-29T12:00:00Z", RFC + "day was not in range"},
        {F::Rfc3339, "2024-04-00T12:00:00Z", RFC + "day was not in range"},
        {F::Rfc3339, "2024-01-01T24:00:00Z", RFC + "hour was not in range"},
        {F::Rfc3339, "2024-01-01T00:60:00Z", RFC + "minute was not in range"},
        {F::Rfc3339, "2024-01-01T00:00:61Z", RFC + "second was not in range"},
        {F::Rfc3339, "2016-12-30T23:59:60Z", RFC + "second was not in range"},
        {F::Rfc3339WithOffset, "2016-12-31T23:59:60+01:00", RFC + "second was not in range"},
        // HTTP date
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37 GMT\xc3\xa9", "invalid date-time: date-time must be ASCII"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37 GM", "invalid date-time: incorrectly shaped string"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37.1234 GMT", "invalid date-time: incorrectly shaped string"},
        {F::HttpDate, "Sun, 06 Nov 1994 08-49:37 GMT", "invalid date-time: incorrectly shaped string"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37x1 GMT", "invalid date-time: incorrectly shaped string"},
        {F::HttpDate, "", "invalid date-time: incorrectly shaped string"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37. GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37.1x GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:49:37.+1 GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 06 Nov 1994 0x:49:37 GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 06 Nov 1994 24:49:37 GMT",
         "invalid date-time: time components are out of range: hour was not in range"},
        {F::HttpDate, "Sun, 06 Nov 1994 08:60:37 GMT",
         "invalid date-time: time components are out of range: minute was not in range"},
        {F::HttpDate, "Sat, 31 Dec 2016 23:59:60 GMT",
         "invalid date-time: time components are out of range: second was not in range"},
        {F::HttpDate, "Sun, 06 nov 1994 08:49:37 GMT", "invalid date-time: invalid month:  nov "},
        {F::HttpDate, "Sun, 06-Nov 1994 08:49:37 GMT", "invalid date-time: invalid month: -Nov "},
        {F::HttpDate, "Sun, 06 Nov 19x4 08:49:37 GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 0x Nov 1994 08:49:37 GMT", "failed to parse int"},
        {F::HttpDate, "Sun, 31 Nov 1994 08:49:37 GMT",
         "invalid date-time: date components are out of range: day was not in range"},
        {F::HttpDate, "Sun, 29 Feb 1900 08:49:37 GMT",
         "invalid date-time: date components are out of range: day was not in range"},
        // epoch seconds
        {F::EpochSeconds, "1.", "failed to parse int"},
        {F::EpochSeconds, ".5", "failed to parse int"},
        {F::EpochSeconds, "1.2.3", "failed to parse int"},
        {F::EpochSeconds, "", "failed to parse int"},
        {F::EpochSeconds, "-", "failed to parse int"},
        {F::EpochSeconds, "1e3", "failed to parse int"},
        {F::EpochSeconds, "9223372036854775808", "failed to parse int"},
        {F::EpochSeconds, "1.+5", "invalid date-time: invalid epoch-seconds timestamp"},
        {F::EpochSeconds, "1.-5", "invalid date-time: invalid epoch-seconds timestamp"},
        {F::EpochSeconds, "1.1234567890", "invalid date-time: decimal is longer than 9 digits"},
    };
    // HTTP-date digit errors surface as a bare "failed to parse int" with no prefix, and month
    // names are matched case-sensitively. Epoch seconds take at most nine fraction digits and must
    // fit int64, so 9223372036854775808, one past the maximum, fails.
    for (const auto& c : cases) {
        const auto result = DateTime::from_str(c.input, c.format);
        // ASSERT stops at the first input that unexpectedly reads, printing what it read, so
        // error() is only reached on a failed result.
        ASSERT_FALSE(result.has_value()) << c.input << " read as " << fmt::debug_string(*result);
        EXPECT_EQ(fmt::display_string(result.error()), c.display) << c.input;
    }
}

// IntParseError renders with no payload, while Invalid and OutOfRange render with their text.
TEST(DateTimeParse, ErrorRenderings) {
    EXPECT_EQ(fmt::debug_string(DateTimeParseError::int_parse()), "DateTimeParseError { kind: IntParseError }");
    EXPECT_EQ(fmt::debug_string(DateTimeParseError::invalid("incorrectly shaped string")),
              "DateTimeParseError { kind: Invalid(\"incorrectly shaped string\") }");
    EXPECT_EQ(fmt::debug_string(DateTimeFormatError("x")), "DateTimeFormatError { kind: OutOfRange(\"x\") }");
    EXPECT_EQ(fmt::debug_string(ConversionError("given epoch nanos are too large to fit into a DateTime")),
              "ConversionError(\"given epoch nanos are too large to fit into a DateTime\")");
}

TEST(DateTimeParse, Rfc3339Readings) {
    // 2024 is a leap year, so Feb 29 reads here, while 2023-02-29 fails in the error table.
    EXPECT_EQ(read("2024-02-29T12:00:00Z", F::Rfc3339), dt(1709208000));
    // +01:00 means local time runs one hour ahead of UTC, so the instant is 1704067200 - 3600 =
    // 1704063600, which writes back as 2023-12-31T23:00:00Z.
    EXPECT_EQ(read("2024-01-01T00:00:00+01:00", F::Rfc3339WithOffset), dt(1704063600));
    EXPECT_EQ(write(read("2024-01-01T00:00:00+01:00", F::Rfc3339WithOffset), F::Rfc3339), "2023-12-31T23:00:00Z");
    // -02:30 runs behind UTC, so 9000 seconds (2 h 30 min) are added to midnight UTC, 1704067200.
    EXPECT_EQ(read("2024-01-01T00:00:00-02:30", F::Rfc3339WithOffset), dt(1704067200 + 9000));
    EXPECT_EQ(read("2024-01-01t00:00:00Z", F::Rfc3339), dt(1704067200));
    EXPECT_EQ(read("2024-01-01T00:00:00z", F::Rfc3339WithOffset), dt(1704067200));
    // Digits past the ninth are truncated rather than rounded, so .9999999999 gives 999'999'999
    // and does not carry into the next second.
    EXPECT_EQ(read("1970-01-01T00:00:00.9999999999Z", F::Rfc3339), dt(0, 999'999'999));
    EXPECT_EQ(read("1970-01-01T00:00:00.123456789123Z", F::Rfc3339), dt(0, 123'456'789));
    EXPECT_EQ(read("1970-01-01T00:00:01.5Z", F::Rfc3339), dt(1, 500'000'000));
    // 1.5 s before the epoch is stored as seconds -2 plus 500'000'000 positive nanos.
    EXPECT_EQ(read("1969-12-31T23:59:58.5Z", F::Rfc3339), dt(-2, 500'000'000));
    // Leap seconds: only as the last second of a month in UTC, read as 23:59:59.999999999.
    EXPECT_EQ(read("2016-12-31T23:59:60Z", F::Rfc3339), dt(1483228799, 999'999'999));
    EXPECT_EQ(read("2016-12-31T23:59:60.25Z", F::Rfc3339), dt(1483228799, 999'999'999));
    // 00:59:60 at +01:00 is 23:59:60 in UTC on a month's last day, so it is allowed.
    EXPECT_EQ(read("2017-01-01T00:59:60+01:00", F::Rfc3339WithOffset), dt(1483228799, 999'999'999));
    EXPECT_EQ(read("2016-06-30T23:59:60Z", F::Rfc3339), dt(1467331199, 999'999'999));
    // Year zero reads, but cannot be written; Display falls back to epoch seconds.
    const DateTime year_zero = read("0000-06-01T00:00:00Z", F::Rfc3339);
    EXPECT_EQ(year_zero, dt(-62154086400));
    EXPECT_EQ(year_zero.to_string(), "-62154086400");
    EXPECT_EQ(read("9999-12-31T23:59:59.999999999Z", F::Rfc3339), dt(253402300799, 999'999'999));
}

TEST(DateTimeFormat, Rfc3339Writings) {
    EXPECT_EQ(write(dt(0), F::Rfc3339), "1970-01-01T00:00:00Z");
    EXPECT_EQ(write(dt(1, 500'000'000), F::Rfc3339), "1970-01-01T00:00:01.5Z");
    // Writing keeps whole microseconds only: 999 ns leaves no fraction, while 1000 ns writes
    // .000001.
    EXPECT_EQ(write(dt(0, 999), F::Rfc3339), "1970-01-01T00:00:00Z");
    EXPECT_EQ(write(dt(0, 1000), F::Rfc3339), "1970-01-01T00:00:00.000001Z");
    // 234'567'891 ns truncates to .234567; trailing zeros are trimmed, as .5 and .0005 show.
    EXPECT_EQ(write(dt(1, 234'567'891), F::Rfc3339), "1970-01-01T00:00:01.234567Z");
    EXPECT_EQ(write(dt(0, 500'000), F::Rfc3339), "1970-01-01T00:00:00.0005Z");
    // The offset format still writes UTC with a Z.
    EXPECT_EQ(write(dt(-1, 0), F::Rfc3339WithOffset), "1969-12-31T23:59:59Z");
    EXPECT_EQ(write(dt(253402300799), F::Rfc3339), "9999-12-31T23:59:59Z");
    // -62135596800 (0001-01-01) and 253402300799 (9999-12-31T23:59:59) are the ends of the
    // writable range.
    EXPECT_EQ(write(dt(-62135596800), F::Rfc3339), "0001-01-01T00:00:00Z");
    EXPECT_EQ(dt(1709208000).to_string(), "2024-02-29T12:00:00Z");
}

TEST(DateTimeFormat, EveryWriterErrorText) {
    const std::string prefix = "date-time cannot be formatted since it is out of range: ";
    const std::string rfc =
        "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";
    const std::string http =
        "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 23:59:59.999 GMT. ";
    struct Case {
        DateTime value;
        F format;
        std::string display;
    };
    // Values outside -377705116800..253402300799 fail with "timestamp was not in range". Values
    // from -377705116800 up to just before 0001 pass that check but still fail: the RFC text ends
    // at its range sentence, and the HTTP text names year 0001.
    const std::vector<Case> cases = {
        {dt(253402300800), F::Rfc3339, prefix + rfc + "timestamp was not in range"},
        {dt(-377705116801), F::Rfc3339WithOffset, prefix + rfc + "timestamp was not in range"},
        {dt(std::numeric_limits<std::int64_t>::min()), F::Rfc3339, prefix + rfc + "timestamp was not in range"},
        {dt(-377705116800), F::Rfc3339, prefix + rfc},
        {dt(-62135596801), F::Rfc3339, prefix + rfc},
        {dt(253402300800), F::HttpDate, prefix + http + "timestamp was not in range"},
        {dt(-377705116801), F::HttpDate, prefix + http + "timestamp was not in range"},
        {dt(-62135596801), F::HttpDate, prefix + http + "HTTP dates cannot be before the year 0001"},
    };
    for (const auto& c : cases) {
        const auto text = c.value.format(c.format);
        ASSERT_FALSE(text.has_value()) << *text;
        EXPECT_EQ(fmt::display_string(text.error()), c.display);
    }
    // Display falls back to epoch seconds outside the RFC 3339 range.
    EXPECT_EQ(dt(253402300800, 5).to_string(), "253402300800.000000005");
}

TEST(DateTimeParse, HttpDates) {
    const DateTime expected = dt(784111777);
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37 GMT", F::HttpDate), expected);
    // The weekday name is not checked, so "Xyz" reads the same instant.
    EXPECT_EQ(read("Xyz, 06 Nov 1994 08:49:37 GMT", F::HttpDate), expected);
    // Surrounding ASCII whitespace, including \v and \f, is trimmed before reading.
    EXPECT_EQ(read(" \t\r\nSun, 06 Nov 1994 08:49:37 GMT\v\f ", F::HttpDate), expected);
    // The fraction is read as decimal digits padded to nanoseconds, so .12 gives 120'000'000.
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37.12 GMT", F::HttpDate), dt(784111777, 120'000'000));
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37.1 GMT", F::HttpDate), dt(784111777, 100'000'000));
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37.123 GMT", F::HttpDate), dt(784111777, 123'000'000));
    // After a space at index 25 the rest up to " GMT" is not examined.
    EXPECT_EQ(read("Sun, 06 Nov 1994 08:49:37 abc GMT", F::HttpDate), expected);
    EXPECT_EQ(read("Thu, 29 Feb 2024 00:00:00 GMT", F::HttpDate), dt(1709164800));
    // The reader accepts a signed year such as -999, although the writer refuses anything before
    // 0001.
    EXPECT_EQ(read("Mon, 01 Jan -999 00:00:00 GMT", F::HttpDate).secs(), -93692592000);
    EXPECT_EQ(write(expected, F::HttpDate), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The HTTP writer drops the fraction, so 1.9 s writes as 00:00:01.
    EXPECT_EQ(write(dt(1, 900'000'000), F::HttpDate), "Thu, 01 Jan 1970 00:00:01 GMT");
    EXPECT_EQ(write(dt(253402300799), F::HttpDate), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(write(dt(-62135596800), F::HttpDate), "Mon, 01 Jan 0001 00:00:00 GMT");
    EXPECT_EQ(write(dt(1709164800), F::HttpDate), "Thu, 29 Feb 2024 00:00:00 GMT");
}

TEST(DateTimeParse, EpochSeconds) {
    // The fraction sits beside the signed whole seconds, so -2.5 reads as -2 plus 0.5 s and writes
    // back as -2.5. With a zero whole part the sign has no effect, so -0.5 reads as 0 plus 0.5 s.
    EXPECT_EQ(read("-0.5", F::EpochSeconds), dt(0, 500'000'000));
    EXPECT_EQ(write(dt(0, 500'000'000), F::EpochSeconds), "0.5");
    EXPECT_EQ(read("-2.5", F::EpochSeconds), dt(-2, 500'000'000));
    EXPECT_EQ(read("+42", F::EpochSeconds), dt(42));
    EXPECT_EQ(read("0.000000001", F::EpochSeconds), dt(0, 1));
    EXPECT_EQ(read("1.000", F::EpochSeconds), dt(1));
    // The int64 minimum with nine fraction digits reads exactly, without overflow.
    EXPECT_EQ(read("-9223372036854775808.999999999", F::EpochSeconds),
              dt(std::numeric_limits<std::int64_t>::min(), 999'999'999));
    EXPECT_EQ(write(dt(-5), F::EpochSeconds), "-5");
    EXPECT_EQ(write(dt(0), F::EpochSeconds), "0");
    EXPECT_EQ(write(dt(-2, 500'000'000), F::EpochSeconds), "-2.5");
    EXPECT_EQ(write(dt(0, 1), F::EpochSeconds), "0.000000001");
}

TEST(DateTimeRoundTrip, RandomValuesThroughEveryFormat) {
    // The fixed seed makes every run draw the same values.
    std::mt19937_64 rng(0x5eed);
    std::uniform_int_distribution<std::int64_t> any_seconds(std::numeric_limits<std::int64_t>::min(),
                                                            std::numeric_limits<std::int64_t>::max());
    std::uniform_int_distribution<std::int64_t> writable(-62135596800, 253402300799);
    std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
    for (int i = 0; i < 20000; ++i) {
        // Epoch seconds: exact inverses for every value.
        const DateTime any = dt(any_seconds(rng), i % 4 == 0 ? 0 : nanos(rng));
        EXPECT_EQ(read(write(any, F::EpochSeconds), F::EpochSeconds), any);

        const std::int64_t secs = writable(rng);
        const std::uint32_t n = nanos(rng);
        const DateTime value = dt(secs, n);
        // RFC 3339 keeps microseconds; the HTTP date keeps whole seconds.
        const std::string rfc = write(value, F::Rfc3339);
        // n / 1000 * 1000 truncates to whole microseconds, for example 123'456'789 becomes
        // 123'456'000.
        EXPECT_EQ(read(rfc, F::Rfc3339), dt(secs, n / 1000 * 1000)) << rfc;
        EXPECT_EQ(read(rfc, F::Rfc3339WithOffset), dt(secs, n / 1000 * 1000)) << rfc;
        EXPECT_EQ(write(read(rfc, F::Rfc3339), F::Rfc3339), rfc);
        const std::string http = write(value, F::HttpDate);
        // Written HTTP dates have a fixed width, 29 characters as in "Sun, 06 Nov 1994 08:49:37
        // GMT".
        ASSERT_EQ(http.size(), 29u);
        EXPECT_EQ(read(http, F::HttpDate), dt(secs)) << http;
        EXPECT_EQ(write(read(http, F::HttpDate), F::HttpDate), http);
        // The same instant under a numeric offset reads back to the same value.
        if (secs > -62135596800 + 86400 && secs < 253402300799 - 86400) {
            const DateTime shifted = dt(secs + 5 * 3600 + 30 * 60);
            std::string local = write(shifted, F::Rfc3339);
            local.back() = '+';
            local += "05:30";
            EXPECT_EQ(read(local, F::Rfc3339WithOffset), dt(secs)) << local;
        }
    }
}

TEST(DateTimeConversions, ConstructorsAndSystemTime) {
    // Millis are floor-divided, so -1 ms becomes seconds -1 plus 999'000'000 nanos.
    EXPECT_EQ(DateTime::from_millis(-1), dt(-1, 999'000'000));
    EXPECT_EQ(DateTime::from_millis(1500), dt(1, 500'000'000));
    // -9223372036854775808 ms is -9223372036854776 s plus 192 ms, because -9223372036854776000 +
    // 192 gives back the original count.
    EXPECT_EQ(DateTime::from_millis(std::numeric_limits<std::int64_t>::min()), dt(-9223372036854776, 192'000'000));
    EXPECT_EQ(DateTime::from_millis(std::numeric_limits<std::int64_t>::max()), dt(9223372036854775, 807'000'000));
    EXPECT_EQ(DateTime::from_fractional_secs(3, 0.5), dt(3, 500'000'000));
    // Negative and NaN fractions become 0; 0.9999999999 stays below one second, while exactly 1.0
    // carries into the next second.
    EXPECT_EQ(DateTime::from_fractional_secs(3, -0.25), dt(3, 0));
    EXPECT_EQ(DateTime::from_fractional_secs(3, std::numeric_limits<double>::quiet_NaN()), dt(3, 0));
    EXPECT_EQ(DateTime::from_fractional_secs(3, 0.9999999999), dt(3, 999'999'999));
    EXPECT_EQ(DateTime::from_fractional_secs(3, 1.0), dt(4, 0));
    EXPECT_EQ(*DateTime::from_nanos(-1'500'000'000), dt(-2, 500'000'000));
    EXPECT_EQ(dt(-2, 500'000'000).as_nanos(), -1'500'000'000);

    const __int128 too_large =
        static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * 1'000'000'000 + 2'000'000'000;
    ASSERT_FALSE(DateTime::from_nanos(too_large).has_value());
    EXPECT_EQ(fmt::display_string(DateTime::from_nanos(too_large).error()),
              "given epoch nanos are too large to fit into a DateTime");

    const auto before = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1'500'000'000));
    EXPECT_EQ(DateTime::from_system_time(before), dt(-2, 500'000'000));
    EXPECT_EQ(*dt(-2, 500'000'000).to_system_time(), before);
    EXPECT_EQ(*dt(-3).to_system_time(), std::chrono::system_clock::time_point(std::chrono::seconds(-3)));
    const auto now = std::chrono::system_clock::now();
    // Expects now to round-trip through DateTime with no loss of precision.
    EXPECT_EQ(*DateTime::from_system_time(now).to_system_time(), now);

    // 10'000'000'000'000 s is beyond the range system_clock can hold; the error text tells adding
    // and subtracting apart.
    ASSERT_FALSE(dt(10'000'000'000'000).to_system_time().has_value());
    EXPECT_EQ(fmt::display_string(dt(10'000'000'000'000).to_system_time().error()),
              "overflow occurred when adding duration to UNIX_EPOCH");
    EXPECT_EQ(fmt::display_string(dt(-10'000'000'000'000).to_system_time().error()),
              "overflow occurred when subtracting duration from UNIX_EPOCH");
    EXPECT_EQ(fmt::debug_string(dt(-2, 5)), "DateTime { seconds: -2, subsecond_nanos: 5 }");
    // Ordering compares seconds first and nanos second, so -3 with 999'999'999 nanos is less than
    // -2 with 0.
    EXPECT_LT(dt(-2, 5), dt(-2, 6));
    EXPECT_LT(dt(-3, 999'999'999), dt(-2, 0));
}

TEST(DateTimeDeathTest, NanosecondsOfAWholeSecondAreACallerError) {
    EXPECT_EXIT((void)DateTime::from_secs_and_nanos(0, 1'000'000'000), testing::ExitedWithCode(fatal::FATAL_EXIT_CODE),
                "1000000000 is > 1_000_000_000");
    // 2.5 s becomes 2'500'000'000 nanos, which hits the same check instead of carrying into the
    // seconds.
    EXPECT_EXIT((void)DateTime::from_fractional_secs(0, 2.5), testing::ExitedWithCode(fatal::FATAL_EXIT_CODE),
                "2500000000 is > 1_000_000_000");
}

}  // namespace
}  // namespace qel_wrenfold_types::date_time
