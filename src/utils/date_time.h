#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varnhold::utils {

/**
 * A point in time in UTC: seconds since the Unix epoch and the nanoseconds within that second.
 * A leap second (23:59:60) is kept as second 59 with nanoseconds of one billion or more,
 * so that it orders after every instant of second 59.
 */
struct UtcDateTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

    /** The current time from the system clock. */
    static UtcDateTime now();
    UtcDateTime plus_seconds(std::int64_t s) const { return {seconds + s, nanos}; }
};

/** Why a date-time text was refused; `text()` gives the fixed reason. */
enum class DateTimeParseError {
    OutOfRange,  // "input is out of range"
    Impossible,  // "no possible date and time matching input"
    NotEnough,   // "input is not enough for unique date and time"
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
    BadFormat,   // "bad or unsupported format string"
};
std::string_view text(DateTimeParseError e);

/**
 * Parses an RFC 3339 date-time (RFC 3339 §5.6): full-date, "T", "t" or a blank, partial-time
 * with an optional fraction (digits past the ninth are dropped) and "Z"/"z" or a numeric offset
 * of at most 23:59. The result is converted to UTC.
 */
tl::expected<UtcDateTime, DateTimeParseError> parse_rfc3339(std::string_view text);

/**
 * Formats in UTC ending in "Z"; the fraction is left out when zero, else written with 3, 6 or 9
 * digits, the fewest that hold it exactly.
 */
std::string format_rfc3339(UtcDateTime t);

/** Proleptic Gregorian calendar helpers (Howard Hinnant's civil-day algorithms). */
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace varnhold::utils
