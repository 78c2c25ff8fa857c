/*
 * Converts DateTime values, held as whole seconds since 1970-01-01 plus a nanosecond count below
 * one second, to and from four text formats: RFC 3339 with and without offsets, HTTP dates, and
 * epoch seconds. from_str and format switch on DateTimeFormat to private readers and writers.
 * These share a proleptic Gregorian day-number conversion and small digit parsers. Bad input
 * returns DateTimeParseError, values outside years 1 to 9999 return DateTimeFormatError when
 * written as calendar text, and broken construction invariants end the process through fatal.
 * DateTime can also be built from milliseconds, 128-bit nanoseconds, fractional seconds and the
 * system clock.
 */
#include "qel_wrenfold_types/date_time.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_types::date_time {
namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;
// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years the writers can show.
constexpr std::int64_t MIN_WRITABLE_SECONDS = -377'705'116'800;
constexpr std::int64_t MAX_WRITABLE_SECONDS = 253'402'300'799;

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, which matches the numbering that weekday_from_days returns.
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- proleptic Gregorian calendar -------------------------------------------------------------

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

// The Gregorian rule gives 1900 as not leap and 2000 as leap. For negative years, % still yields 0
// on exact multiples, so the rule holds there too.
bool is_leap_year(std::int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12 because it indexes the table. read_rfc3339 range-checks the month
    // before calling here, and read_http_date only produces months 1 to 12.
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// Days since 1970-01-01 of a civil date (eras of 400 years, March-based years so that the leap
// day comes last).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // January and February count as the last months of the previous year, so the year steps back
    // by one for them.
    year -= month <= 2 ? 1 : 0;
    // Floor division, so negative years fall into negative eras: year -1 gives (-1 - 399) / 400 =
    // -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Day of the year counted from March 1. The 153/5 term sums the repeating 31/30 month lengths:
    // March 1 gives 0, and April 1 gives (153 + 2) / 5 = 31.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era is 146'097 days (400 * 365 + 97 leap days), and the final offset puts 1970-01-01 at
    // 0. Traced: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135'080, so
    // 584'388 + 135'080 - 719'468 = 0.
    return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

CivilDate civil_from_days(std::int64_t days) noexcept {
    // Inverse of days_from_civil: the day number is shifted to the March-based origin and then
    // split into a floored era and a day within it.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    // Removes the leap days at the 4-, 100- and 400-year boundaries so that the division by 365
    // gives the year within the era (0 to 399).
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // mp is the month counted from March (0 = March). Values 10 and 11 map to January and February
    // on the next line.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year of the March-based year.
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

// 0 = Sunday; 1970-01-01 was a Thursday.
unsigned weekday_from_days(std::int64_t days) noexcept {
    // % truncates toward zero, so negative day numbers can give -6 to -1 here, which are lifted
    // into range. For example, day -5 gives -1 + 7 = 6, Saturday 1969-12-27.
    const std::int64_t r = (days + 4) % 7;
    return static_cast<unsigned>(r < 0 ? r + 7 : r);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    // The quotient rounds down instead of toward zero: -7 / 2 gives q = -3 with remainder -1, and
    // since the signs differ the result is -4.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Broken {
    CivilDate date;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

Broken break_down(std::int64_t seconds) noexcept {
    // Floor division keeps the time of day in 0 to 86399 before 1970: -1 s gives day -1 and in_day
    // 86399, which is 1969-12-31 23:59:59.
    const std::int64_t days = floor_div(seconds, SECONDS_PER_DAY);
    const auto in_day = static_cast<unsigned>(seconds - days * SECONDS_PER_DAY);
    return Broken{civil_from_days(days), in_day / 3600, in_day / 60 % 60, in_day % 60};
}

// ---- small text helpers ------------------------------------------------------------------------

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Exactly `count` ASCII digits at `text[at]`.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
    // No sign is accepted, and a field running past the end of the text gives nullopt rather than
    // a short value.
    if (at + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char c = text[at + k];
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// An unsigned decimal integer made only of digits (at least one), at most 32 bits.
std::optional<std::uint32_t> parse_u32_digits(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values above 4294967295 make from_chars report out of range, which also yields nullopt.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// An optional "+" or "-", then digits (at least one), within 64 signed bits.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        // Checked before multiplying so the magnitude never wraps. Anything that could exceed
        // uint64 is rejected here, and the signed limits are applied after the loop.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    constexpr std::uint64_t LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > LIMIT + 1) return std::nullopt;
        // The magnitude of INT64_MIN cannot be negated as an int64, so "-9223372036854775808" is
        // returned directly.
        return magnitude == LIMIT + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string pad(std::int64_t value, int width) {
    // The width counts digits only, and the sign goes in front of the zeros: pad(-5, 4) gives
    // "-0005".
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

std::string range_text(std::string_view name) { return std::string(name) + " was not in range"; }

// ---- RFC 3339 ---------------------------------------------------------------------------------

using ParseResult = tl::expected<DateTime, DateTimeParseError>;

tl::unexpected<DateTimeParseError> invalid(std::string message) {
    return tl::unexpected(DateTimeParseError::invalid(std::move(message)));
}
tl::unexpected<DateTimeParseError> int_failure() { return tl::unexpected(DateTimeParseError::int_parse()); }

tl::unexpected<DateTimeParseError> rfc3339_failure(std::string_view reason) {
    return invalid("invalid RFC-3339 date-time: " + std::string(reason));
}
tl::unexpected<DateTimeParseError> rfc3339_component(std::string_view name) {
    return rfc3339_failure("the '" + std::string(name) + "' component could not be parsed");
}
tl::unexpected<DateTimeParseError> rfc3339_range(std::string_view name) { return rfc3339_failure(range_text(name)); }

// Parses in a fixed order: cheap whole-string checks, then a left-to-right walk of the fixed-width
// fields with the cursor `at`, then the optional fraction, the offset and the end of input, then
// the range checks, and finally leap-second handling and conversion. As a result, a syntax error
// is reported before any out-of-range field.
ParseResult read_rfc3339(std::string_view text, bool offsets_allowed) {
    // Without offsets, only an uppercase trailing Z passes, even though the offset parser below
    // also takes a lowercase z.
    if (!offsets_allowed && (text.empty() || text.back() != 'Z')) {
        return invalid("Wrenfold does not support timezone offsets in RFC-3339 date times");
    }
    if (text.size() > 10 && text[10] != 'T' && text[10] != 't') {
        return invalid("RFC-3339 only allows `T` as a separator for date-time values");
    }
    constexpr std::string_view LITERAL = "a character literal was not valid";
    std::size_t at = 0;
    // The cursor advances only on a successful read, so a failed field leaves `at` where that
    // field began.
    auto digits = [&](std::size_t count) {
        std::optional<unsigned> value = fixed_digits(text, at, count);
        if (value) at += count;
        return value;
    };
    auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };

    const auto year = digits(4);
    if (!year) return rfc3339_component("year");
    if (!literal('-')) return rfc3339_failure(LITERAL);
    const auto month = digits(2);
    if (!month) return rfc3339_component("month");
    if (!literal('-')) return rfc3339_failure(LITERAL);
    const auto day = digits(2);
    if (!day) return rfc3339_component("day");
    // Year, month and day have fixed widths, so `at` is 10 here and the separator is the character
    // already checked at the start.
    if (at >= text.size()) return rfc3339_component("separator");
    ++at;  // the separator itself was checked above
    const auto hour = digits(2);
    if (!hour) return rfc3339_component("hour");
    if (!literal(':')) return rfc3339_failure(LITERAL);
    const auto minute = digits(2);
    if (!minute) return rfc3339_component("minute");
    if (!literal(':')) return rfc3339_failure(LITERAL);
    const auto second = digits(2);
    if (!second) return rfc3339_component("second");

    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && is_digit(text[at])) {
            // Digits beyond the ninth are read and dropped: the fraction is truncated, not rounded.
            if (at - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start) return rfc3339_component("subsecond");
        // Short fractions are scaled up to nanoseconds: ".5" becomes 500'000'000, and
        // ".123456789123" keeps 123'456'789.
        for (std::size_t n = at - start; n < 9; ++n) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    // A missing offset is reported as a failed offset hour.
    if (at >= text.size()) return rfc3339_component("offset hour");
    const char sign = text[at];
    if (sign == 'Z' || sign == 'z') {
        ++at;
    } else if (sign == '+' || sign == '-') {
        ++at;
        const auto offset_hour = digits(2);
        if (!offset_hour || *offset_hour > 23) return rfc3339_component("offset hour");
        if (!literal(':')) return rfc3339_failure(LITERAL);
        const auto offset_minute = digits(2);
        if (!offset_minute) return rfc3339_component("offset minute");
        if (*offset_minute > 59) return rfc3339_range("offset minute");
        // "+05:30" gives 19'800 seconds and "-05:30" gives -19'800. The offset is subtracted
        // below, which turns local time into UTC.
        offset_seconds =
            (static_cast<std::int64_t>(*offset_hour) * 3600 + *offset_minute * 60) * (sign == '-' ? -1 : 1);
    } else {
        return rfc3339_component("offset hour");
    }
    if (at != text.size()) return rfc3339_failure("unexpected trailing characters; the end of input was expected");

    if (*month < 1 || *month > 12) return rfc3339_range("month");
    // The year is passed so that February 29 is accepted only in leap years.
    if (*day < 1 || *day > days_in_month(*year, *month)) return rfc3339_range("day");
    if (*hour > 23) return rfc3339_range("hour");
    if (*minute > 59) return rfc3339_range("minute");
    // 60 passes as a possible leap second, and the block below decides whether it is valid.
    if (*second > 60) return rfc3339_range("second");

    const std::int64_t days = days_from_civil(*year, *month, *day);
    unsigned whole_second = *second;
    // DateTime cannot hold second 60, so a leap second is stored as 59.999999999, replacing any
    // parsed fraction. It is accepted only when its UTC instant is 23:59 on the month's last day:
    // "2016-12-31T23:59:60Z" becomes 2016-12-31T23:59:59.999999999Z.
    if (whole_second == 60) {
        // A leap second is only possible as the last second of a month in UTC.
        whole_second = 59;
        nanos = 999'999'999;
        const std::int64_t utc = days * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + 59 - offset_seconds;
        const Broken b = break_down(utc);
        if (b.hour != 23 || b.minute != 59 || b.date.day != days_in_month(b.date.year, b.date.month)) {
            return rfc3339_range("second");
        }
    }
    const std::int64_t seconds = days * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + whole_second - offset_seconds;
    return DateTime::from_secs_and_nanos(seconds, nanos);
}

// The calendar fields of a value the calendar writers can show: years 1 to 9999. Outside the
// years -9999 to 9999 the message is `range` + the timestamp's range text; in the years -9999 to 0
// it is `range` + `before_year_one`.
tl::expected<Broken, DateTimeFormatError> writable(const DateTime& value, std::string_view range,
                                                   std::string_view before_year_one) {
    // The years -9999 to 9999 are checked first, using the seconds bounds. break_down then finds
    // the year so that years -9999 to 0 get their own message.
    if (value.secs() < MIN_WRITABLE_SECONDS || value.secs() > MAX_WRITABLE_SECONDS) {
        return tl::unexpected(DateTimeFormatError(std::string(range) + range_text("timestamp")));
    }
    const Broken b = break_down(value.secs());
    if (b.date.year < 1) return tl::unexpected(DateTimeFormatError(std::string(range) + std::string(before_year_one)));
    return b;
}

// Writes UTC with a "Z" suffix and four-digit years; the fraction is shown in microseconds.
tl::expected<std::string, DateTimeFormatError> write_rfc3339(const DateTime& value) {
    const auto fields = writable(
        value, "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ", "");
    if (!fields) return tl::unexpected(fields.error());
    const Broken& b = *fields;
    std::string out = pad(b.date.year, 4) + "-" + pad(b.date.month, 2) + "-" + pad(b.date.day, 2) + "T" +
                      pad(b.hour, 2) + ":" + pad(b.minute, 2) + ":" + pad(b.second, 2);
    // Nanoseconds below one microsecond are dropped, and trailing zeros are trimmed: 1'500'000 ns
    // becomes 1500 µs, padded to "001500" and written as ".0015".
    if (value.subsec_nanos() >= 1000) {
        std::string micros = pad(value.subsec_nanos() / 1000, 6);
        while (micros.size() > 1 && micros.back() == '0') micros.pop_back();
        out += "." + micros;
    }
    out += "Z";
    return out;
}

// ---- HTTP date --------------------------------------------------------------------------------

bool is_http_whitespace(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Expects the fixed layout "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month name at 8, year at 12,
// time at 17, and an optional '.' with up to three digits at 25. The weekday and comma are not
// checked. The ASCII check runs before trimming, so non-ASCII whitespace anywhere is rejected.
ParseResult read_http_date(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return invalid("date-time must be ASCII");
    }
    while (!text.empty() && is_http_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_http_whitespace(text.back())) text.remove_suffix(1);

    constexpr std::string_view SHAPE = "incorrectly shaped string";
    // A length of 29 means no fraction. Each extra character up to 33 is the point or one fraction
    // digit, so a bare "." with no digits fails later as an int parse error.
    if (text.size() < 29 || text.size() > 33 || !text.ends_with(" GMT") || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':') {
        return invalid(std::string(SHAPE));
    }

    std::uint32_t nanos = 0;
    if (text[25] == '.') {
        // Between the point and " GMT": one to three digits (the length limit allows no more).
        const std::string_view fraction = text.substr(26, text.size() - 4 - 26);
        const auto digits = parse_u32_digits(fraction);
        if (!digits) return int_failure();
        std::uint32_t scale = 1'000'000'000;
        for (std::size_t n = 0; n < fraction.size(); ++n) scale /= 10;
        // The scale shrinks by ten per digit: "37.5" gives 5 * 100'000'000 = 500'000'000 ns, and
        // "37.123" gives 123'000'000 ns.
        nanos = *digits * scale;
    } else if (text[25] != ' ') {
        return invalid(std::string(SHAPE));
    }

    const auto hour = fixed_digits(text, 17, 2);
    const auto minute = fixed_digits(text, 20, 2);
    const auto second = fixed_digits(text, 23, 2);
    if (!hour || !minute || !second) return int_failure();
    const std::string time_range = "time components are out of range: ";
    if (*hour > 23) return invalid(time_range + range_text("hour"));
    if (*minute > 59) return invalid(time_range + range_text("minute"));
    if (*second > 59) return invalid(time_range + range_text("second"));
    if (nanos >= NANOS_PER_SECOND) return invalid(time_range + range_text("nanosecond"));

    unsigned month = 0;
    // The month name must sit between spaces at 7 and 11. If no name matches, month stays 0, which
    // is the failure signal.
    if (text[7] == ' ' && text[11] == ' ') {
        for (unsigned m = 0; m < MONTH_NAMES.size(); ++m) {
            if (text.substr(8, 3) == MONTH_NAMES[m]) month = m + 1;
        }
    }
    if (month == 0) return invalid("invalid month: " + std::string(text.substr(7, 5)));

    // The four year characters go through parse_i64, so a leading sign is accepted and the
    // reachable years run from -999 to 9999.
    const auto year = parse_i64(text.substr(12, 4));
    const auto day = fixed_digits(text, 5, 2);
    if (!year || !day) return int_failure();
    const std::string date_range = "date components are out of range: ";
    if (*year < -9999 || *year > 9999) return invalid(date_range + range_text("year"));
    if (*day < 1 || *day > days_in_month(*year, month)) return invalid(date_range + range_text("day"));

    const std::int64_t seconds =
        days_from_civil(*year, month, *day) * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + *second;
    if (seconds < MIN_WRITABLE_SECONDS || seconds > MAX_WRITABLE_SECONDS) {
        fatal::fatal("this date format cannot produce out of range date-times");
    }
    return DateTime::from_secs_and_nanos(seconds, nanos);
}

tl::expected<std::string, DateTimeFormatError> write_http_date(const DateTime& value) {
    const auto fields = writable(
        value, "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 23:59:59.999 GMT. ",
        "HTTP dates cannot be before the year 0001");
    if (!fields) return tl::unexpected(fields.error());
    const Broken& b = *fields;
    // The weekday comes from the floored day number of the same seconds that produced the calendar
    // fields.
    const unsigned weekday = weekday_from_days(floor_div(value.secs(), SECONDS_PER_DAY));
    return std::string(WEEKDAY_NAMES[weekday]) + ", " + pad(b.date.day, 2) + " " +
           std::string(MONTH_NAMES[b.date.month - 1]) + " " + pad(b.date.year, 4) + " " + pad(b.hour, 2) + ":" +
           pad(b.minute, 2) + ":" + pad(b.second, 2) + " GMT";
}

// ---- epoch seconds ----------------------------------------------------------------------------

ParseResult read_epoch_seconds(std::string_view text) {
    // Without a point, substr(0, npos) takes the whole text as the integer part.
    const std::size_t point = text.find('.');
    const auto whole = parse_i64(text.substr(0, point));
    if (!whole) return int_failure();
    std::uint32_t nanos = 0;
    if (point != std::string_view::npos) {
        const std::string_view rest = text.substr(point + 1);
        if (rest.empty()) return int_failure();
        // A sign after the point gets its own message rather than the generic int failure.
        if (rest[0] == '+' || rest[0] == '-') return invalid("invalid epoch-seconds timestamp");
        // Unlike RFC 3339, which truncates, more than nine fraction digits are rejected here.
        if (rest.size() > 9) return invalid("decimal is longer than 9 digits");
        const auto digits = parse_u32_digits(rest);
        if (!digits) return int_failure();
        nanos = *digits;
        // The fraction is scaled to nanoseconds: ".25" gives 250'000'000.
        for (std::size_t n = rest.size(); n < 9; ++n) nanos *= 10;
    }
    // The fraction is added whatever the sign: -2.5 is -2 s + 0.5 s.
    return DateTime::from_secs_and_nanos(*whole, nanos);
}

std::string write_epoch_seconds(const DateTime& value) {
    // Mirrors read_epoch_seconds: seconds are printed signed and the nanoseconds follow as a
    // positive fraction, so DateTime(-2, 500'000'000) is written as "-2.5" and reads back
    // unchanged.
    std::string out = std::to_string(value.secs());
    if (value.subsec_nanos() != 0) {
        std::string fraction = pad(value.subsec_nanos(), 9);
        while (fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    return out;
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------

fmt::FmtResult DateTimeParseError::display(fmt::Formatter& f) const {
    // The int-parse kind has a fixed message; every other kind is prefixed and carries its own
    // text.
    if (m_kind == Kind::IntParseError) return f.write_str("failed to parse int");
    QEL_FMT_TRY(f.write_str("invalid date-time: "));
    return f.write_str(m_message);
}

fmt::FmtResult DateTimeParseError::render(fmt::Formatter& f) const {
    return f.debug_struct("DateTimeParseError")
        .field_with("kind",
                    [&](fmt::Formatter& inner) {
                        if (m_kind == Kind::IntParseError) return inner.write_str("IntParseError");
                        return inner.debug_tuple("Invalid").field(m_message).finish();
                    })
        .finish();
}

fmt::FmtResult DateTimeFormatError::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("date-time cannot be formatted since it is out of range: "));
    return f.write_str(m_message);
}

fmt::FmtResult DateTimeFormatError::render(fmt::Formatter& f) const {
    return f.debug_struct("DateTimeFormatError")
        .field_with("kind",
                    [&](fmt::Formatter& inner) { return inner.debug_tuple("OutOfRange").field(m_message).finish(); })
        .finish();
}

// ---- DateTime ---------------------------------------------------------------------------------

DateTime DateTime::from_secs_and_nanos(std::int64_t seconds, std::uint32_t subsecond_nanos) {
    // Enforces the invariant that every DateTime's nanoseconds stay below one second.
    if (subsecond_nanos >= NANOS_PER_SECOND) fatal::fatal(std::to_string(subsecond_nanos) + " is > 1_000_000_000");
    return DateTime(seconds, subsecond_nanos);
}

DateTime DateTime::from_millis(std::int64_t millis) noexcept {
    // Quotient and remainder rather than millis - seconds * 1000, which overflows near the minimum.
    std::int64_t seconds = millis / 1000;
    std::int64_t remainder = millis % 1000;
    // C++ remainders take the dividend's sign, so a negative remainder borrows a second: -1500 ms
    // gives -1 and -500, corrected to -2 s + 500'000'000 ns.
    if (remainder < 0) {
        seconds -= 1;
        remainder += 1000;
    }
    return DateTime(seconds, static_cast<std::uint32_t>(remainder) * 1'000'000);
}

DateTime DateTime::from_fractional_secs(std::int64_t seconds, double fraction) {
    const double scaled = fraction * 1e9;
    // A NaN, zero or negative fraction gives zero nanoseconds; the fraction only ever adds time.
    if (std::isnan(scaled) || scaled <= 0) return DateTime(seconds, 0);
    const double truncated = std::trunc(scaled);
    if (truncated > 1e9) {
        // Beyond a whole second the fraction was not a fraction: a caller error.
        char text[64];
        const auto res = std::to_chars(text, text + sizeof text, truncated, std::chars_format::fixed);
        fatal::fatal(std::string(text, res.ptr) + " is > 1_000_000_000");
    }
    // A fraction that scales to exactly one second carries into the next second: (5, 1.0) gives 6
    // s and 0 ns.
    if (truncated == 1e9) {
        if (seconds == std::numeric_limits<std::int64_t>::max()) fatal::fatal("1000000000 is > 1_000_000_000");
        return DateTime(seconds + 1, 0);
    }
    return DateTime(seconds, static_cast<std::uint32_t>(truncated));
}

tl::expected<DateTime, ConversionError> DateTime::from_nanos(__int128 nanos) {
    // Floored split in 128 bits: -1 ns becomes -1 s + 999'999'999 ns. Only a seconds value outside
    // int64 is rejected.
    __int128 seconds = nanos / NANOS_PER_SECOND;
    __int128 remainder = nanos % NANOS_PER_SECOND;
    if (remainder < 0) {
        seconds -= 1;
        remainder += NANOS_PER_SECOND;
    }
    if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
        return tl::unexpected(ConversionError("given epoch nanos are too large to fit into a DateTime"));
    }
    return DateTime(static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(remainder));
}

DateTime DateTime::from_system_time(SystemTime at) noexcept {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    // A 64-bit nanosecond count always fits.
    return *from_nanos(since);
}

tl::expected<DateTime::SystemTime, ConversionError> DateTime::to_system_time() const {
    using Ticks = SystemTime::duration;
    static_assert(std::is_same_v<Ticks::period, std::nano>, "the system clock counts nanoseconds");
    const __int128 total = as_nanos();
    // The static_assert fixes the tick as one nanosecond, so the nanosecond total must fit the
    // tick count type in both directions.
    if (total > std::numeric_limits<Ticks::rep>::max()) {
        return tl::unexpected(ConversionError("overflow occurred when adding duration to UNIX_EPOCH"));
    }
    if (total < std::numeric_limits<Ticks::rep>::min()) {
        return tl::unexpected(ConversionError("overflow occurred when subtracting duration from UNIX_EPOCH"));
    }
    return SystemTime(Ticks(static_cast<Ticks::rep>(total)));
}

tl::expected<DateTime, DateTimeParseError> DateTime::from_str(std::string_view text, DateTimeFormat format) {
    switch (format) {
    case DateTimeFormat::Rfc3339: return read_rfc3339(text, false);
    case DateTimeFormat::Rfc3339WithOffset: return read_rfc3339(text, true);
    case DateTimeFormat::HttpDate: return read_http_date(text);
    case DateTimeFormat::EpochSeconds: return read_epoch_seconds(text);
    }
    // Reached only for a value that is none of the enum's listed cases.
    fatal::fatal("unknown date-time format");
}

tl::expected<std::string, DateTimeFormatError> DateTime::format(DateTimeFormat format) const {
    switch (format) {
    case DateTimeFormat::Rfc3339:
    // Both RFC 3339 variants are written in UTC, so an offset given on input is not kept.
    case DateTimeFormat::Rfc3339WithOffset: return write_rfc3339(*this);
    case DateTimeFormat::HttpDate: return write_http_date(*this);
    case DateTimeFormat::EpochSeconds: return write_epoch_seconds(*this);
    }
    fatal::fatal("unknown date-time format");
}

std::string DateTime::to_string() const {
    auto text = write_rfc3339(*this);
    // Values outside years 1 to 9999 cannot be written as RFC 3339, so they fall back to epoch
    // seconds.
    return text ? std::move(*text) : write_epoch_seconds(*this);
}

fmt::FmtResult DateTime::display(fmt::Formatter& f) const { return f.write_str(to_string()); }

fmt::FmtResult DateTime::render(fmt::Formatter& f) const {
    return f.debug_struct("DateTime").field("seconds", m_seconds).field("subsecond_nanos", m_subsecond_nanos).finish();
}

}  // namespace qel_wrenfold_types::date_time
