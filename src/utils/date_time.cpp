/*
 * Converts between RFC 3339 text and UtcDateTime, which holds seconds from the Unix epoch plus
 * nanoseconds. parse_rfc3339 walks the text with Scanner and checks each field's range as it goes.
 * It checks the day against its month only once the whole text has been read. It then turns the
 * civil date into days with days_from_civil, adds the time of day and subtracts the offset.
 * format_rfc3339 goes the other way with civil_from_days and always writes UTC ending in "Z". A
 * leap second passes between the two as second 59 with nanoseconds of one billion or more.
 */
#include "utils/date_time.h"

#include <chrono>
#include <cstdio>

namespace varnhold::utils {

// The final return covers a value outside the listed enumerators, which the switch cannot
// otherwise reach.
std::string_view text(DateTimeParseError e) {
    switch (e) {
    case DateTimeParseError::OutOfRange: return "input is out of range";
    case DateTimeParseError::Impossible: return "no possible date and time matching input";
    case DateTimeParseError::NotEnough: return "input is not enough for unique date and time";
    case DateTimeParseError::Invalid: return "input contains invalid characters";
    case DateTimeParseError::TooShort: return "premature end of input";
    case DateTimeParseError::TooLong: return "trailing input";
    case DateTimeParseError::BadFormat: return "bad or unsupported format string";
    }
    return "bad or unsupported format string";
}

// Flooring keeps the nanoseconds in [0, 1e9) before the epoch too: a time 1.5 s before it gives
// seconds -2 and nanos 500000000.
UtcDateTime UtcDateTime::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return {secs.count(), static_cast<std::uint32_t>(ns.count())};
}

// Counts years from 1 March so that the leap day ends the year, splits them into 400-year eras of
// 146097 days, and shifts so that 1970-01-01 is day 0. Worked through: 1970-01-01 gives y=1969,
// era 4, yoe 369, doy 306 and doe 135080, and 4·146097 + 135080 − 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. It finds the era and the day within it, then the year within the
// era, then the March-based month, and moves January and February into the following calendar
// year. For example, day 11017 gives 2000-03-01.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

namespace {

using Err = DateTimeParseError;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, which parse_rfc3339 checks before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : k_days[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A scanner over the remaining input; each step either consumes or names why it could not.
struct Scanner {
    // The unconsumed rest of the input, which parse_rfc3339 also reads and advances directly.
    std::string_view s;

    // Exactly `n` decimal digits.
    tl::expected<std::int64_t, Err> number(std::size_t n) {
        // Fewer than n characters left is TooShort, and a non-digit among them is Invalid; nothing
        // is consumed on failure.
        if (s.size() < n) return tl::unexpected(Err::TooShort);
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_digit(s[i])) return tl::unexpected(Err::Invalid);
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }

    tl::expected<void, Err> expect(char c) {
        if (s.empty()) return tl::unexpected(Err::TooShort);
        if (s.front() != c) return tl::unexpected(Err::Invalid);
        s.remove_prefix(1);
        return {};
    }

    // One to nine fraction digits scaled to nanoseconds; further digits are skipped.
    tl::expected<std::uint32_t, Err> nanosecond() {
        if (s.empty()) return tl::unexpected(Err::TooShort);
        if (!is_digit(s.front())) return tl::unexpected(Err::Invalid);
        std::uint32_t v = 0;
        std::size_t i = 0;
        // Digits beyond the ninth are consumed but ignored, and fewer than nine are padded: "5"
        // gives 500000000, and "123456789123" gives 123456789.
        for (; i < 9 && i < s.size() && is_digit(s[i]); ++i) v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
        for (std::size_t k = i; k < 9; ++k) v *= 10;
        while (i < s.size() && is_digit(s[i])) ++i;
        s.remove_prefix(i);
        return v;
    }

    // "Z", "z" or a sign, two hour digits, ":" and two minute digits; answers seconds east of UTC.
    tl::expected<std::int32_t, Err> offset() {
        if (s.empty()) return tl::unexpected(Err::TooShort);
        if (s.front() == 'Z' || s.front() == 'z') {
            s.remove_prefix(1);
            return 0;
        }
        bool negative = false;
        if (s.front() == '+') {
            s.remove_prefix(1);
        } else if (s.front() == '-') {
            negative = true;
            s.remove_prefix(1);
        } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
            negative = true;
            s.remove_prefix(3);
        } else {
            return tl::unexpected(Err::Invalid);
        }
        if (s.size() < 2) return tl::unexpected(Err::TooShort);
        if (!is_digit(s[0]) || !is_digit(s[1])) return tl::unexpected(Err::Invalid);
        const int hours = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        if (auto r = expect(':'); !r) return tl::unexpected(r.error());
        if (s.size() < 2) return tl::unexpected(Err::TooShort);
        if (!is_digit(s[1]) || !is_digit(s[0])) return tl::unexpected(Err::Invalid);
        // A first minute digit above 5 is reported as out of range rather than invalid.
        if (s[0] > '5') return tl::unexpected(Err::OutOfRange);
        const int minutes = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        // For example, "+05:30" gives 19800 and "-05:30" gives -19800.
        const int secs = hours * 3600 + minutes * 60;
        return negative ? -secs : secs;
    }
};

}  // namespace

tl::expected<UtcDateTime, DateTimeParseError> parse_rfc3339(std::string_view text) {
    // The shortest complete form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters; anything under 19
    // cannot even hold the date and time.
    if (text.size() < 19) return tl::unexpected(Err::TooShort);
    Scanner sc{text};
// Declares var from expr and returns its error on failure; dash1, colon1 and the like exist only
// for that check.
#define VARNHOLD_TRY(var, expr) \
    auto var = (expr);          \
    if (!var) return tl::unexpected(var.error());
    VARNHOLD_TRY(year, sc.number(4));
    VARNHOLD_TRY(dash1, sc.expect('-'));
    VARNHOLD_TRY(month, sc.number(2));
    if (*month < 1 || *month > 12) return tl::unexpected(Err::OutOfRange);
    VARNHOLD_TRY(dash2, sc.expect('-'));
    VARNHOLD_TRY(day, sc.number(2));
    if (*day < 1 || *day > 31) return tl::unexpected(Err::OutOfRange);
    if (sc.s.empty()) return tl::unexpected(Err::TooShort);
    if (sc.s.front() != 'T' && sc.s.front() != 't' && sc.s.front() != ' ') return tl::unexpected(Err::Invalid);
    sc.s.remove_prefix(1);
    VARNHOLD_TRY(hour, sc.number(2));
    if (*hour > 23) return tl::unexpected(Err::OutOfRange);
    VARNHOLD_TRY(colon1, sc.expect(':'));
    VARNHOLD_TRY(minute, sc.number(2));
    if (*minute > 59) return tl::unexpected(Err::OutOfRange);
    VARNHOLD_TRY(colon2, sc.expect(':'));
    VARNHOLD_TRY(second, sc.number(2));
    // 60 is allowed here so that a leap second can be read.
    if (*second > 60) return tl::unexpected(Err::OutOfRange);
    std::uint32_t nanos = 0;
    if (sc.s.starts_with('.')) {
        sc.s.remove_prefix(1);
        VARNHOLD_TRY(frac, sc.nanosecond());
        nanos = *frac;
    }
    VARNHOLD_TRY(offset, sc.offset());
#undef VARNHOLD_TRY
    if (!sc.s.empty()) return tl::unexpected(Err::TooLong);
    // The day was only checked against 31 so far. It is checked against its month here, after the
    // trailing-text check: "2024-02-29T00:00:00Z" passes, while "2023-02-29T00:00:00Z" fails here
    // as OutOfRange.
    if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
        return tl::unexpected(Err::OutOfRange);

    std::int64_t sec = *second;
    if (sec == 60) {  // a leap second: the last second of the minute, counted past one billion
        sec = 59;
        nanos += 1'000'000'000;
    }
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + sec;
    // Local time minus the offset is UTC. For example, "2000-01-01T05:30:00+05:30" gives 10957
    // days and local 946704600, and subtracting 19800 gives 946684800.
    return UtcDateTime{local - *offset, nanos};
}

std::string format_rfc3339(UtcDateTime t) {
    // Floor division sends times before the epoch to the previous day: seconds -1 gives days -1
    // and rem 86399, written as 1969-12-31T23:59:59Z.
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    std::uint32_t nanos = t.nanos;
    std::int64_t second = rem % 60;
    // A leap second's extra billion nanoseconds is written back as second 60.
    if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        second += 1;
    }
    char buf[64];
    int n;
    // Years outside 0 to 9999 get a sign and at least four digits: -1 becomes "-0001" and 10000
    // becomes "+10000".
    if (year >= 0 && year <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    else
        n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                      static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                      static_cast<long long>(second));
    out.append(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // For example, 500000000 gives ".500", 250000 gives ".000250" and 1500 gives ".000001500".
        if (nanos % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

}  // namespace varnhold::utils
