#pragma once

// The SDK's instant in time: whole seconds since the Unix epoch and sub-second nanoseconds, with
// its four text formats (RFC 3339 with and without offsets, HTTP date, epoch seconds) and their
// readers and writers. The readers take outside input: every malformed text is an error value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::date_time {

enum class DateTimeFormat : std::uint8_t {
    /** RFC 3339; the reader requires the offset "Z". */
    Rfc3339 = 0,
    /** RFC 3339; the reader also takes "z" and numeric offsets. Writes as `Rfc3339`. */
    Rfc3339WithOffset = 1,
    /** HTTP date (IMF-fixdate), read with up to three fraction digits. */
    HttpDate = 2,
    /** Decimal seconds with an optional fraction. */
    EpochSeconds = 3,
};

/** The error of a reader: an invalid text with its reason, or a failed integer read. */
class DateTimeParseError final : public error::Error {
public:
    enum class Kind : std::uint8_t { Invalid, IntParseError };

    static DateTimeParseError invalid(std::string message) {
        return DateTimeParseError(Kind::Invalid, std::move(message));
    }
    static DateTimeParseError int_parse() { return DateTimeParseError(Kind::IntParseError, {}); }

    Kind kind() const noexcept { return m_kind; }
    /** The reason of an `Invalid` error (empty for an integer failure). */
    const std::string& message() const noexcept { return m_message; }

    /** "invalid date-time: " + reason, or "failed to parse int". */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    DateTimeParseError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

/** The error of a writer: the value lies outside the format's range. */
class DateTimeFormatError final : public error::Error {
public:
    explicit DateTimeFormatError(std::string message) : m_message(std::move(message)) {}
    const std::string& message() const noexcept { return m_message; }

    /** "date-time cannot be formatted since it is out of range: " + message. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::string m_message;
};

/** The error of a conversion between `DateTime` and other representations. */
class ConversionError final : public error::Error {
public:
    explicit ConversionError(std::string_view message) : m_message(message) {}
    std::string_view message() const noexcept { return m_message; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_message); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("ConversionError").field(m_message).finish();
    }

private:
    std::string_view m_message;
};

class DateTime final {
public:
    using SystemTime = std::chrono::system_clock::time_point;

    /** Exactly these fields. Nanoseconds of 1,000,000,000 or more end the program (caller error). */
    static DateTime from_secs_and_nanos(std::int64_t seconds, std::uint32_t subsecond_nanos);
    static DateTime from_secs(std::int64_t seconds) noexcept { return DateTime(seconds, 0); }
    /** Milliseconds since the epoch; −1 ms is −1 s + 999,000,000 ns. */
    static DateTime from_millis(std::int64_t millis) noexcept;
    /** Whole seconds plus a fraction in [0, 1): nanoseconds truncated, negatives and NaN as 0. */
    static DateTime from_fractional_secs(std::int64_t seconds, double fraction);
    /** Nanoseconds since the epoch (seconds floored); fails when the seconds do not fit 64 bits. */
    static tl::expected<DateTime, ConversionError> from_nanos(__int128 nanos);
    static DateTime from_system_time(SystemTime at) noexcept;
    /** Reads `text` in `format`. */
    static tl::expected<DateTime, DateTimeParseError> from_str(std::string_view text, DateTimeFormat format);

    std::int64_t secs() const noexcept { return m_seconds; }
    std::uint32_t subsec_nanos() const noexcept { return m_subsecond_nanos; }
    /** seconds × 10^9 + nanoseconds. */
    __int128 as_nanos() const noexcept { return static_cast<__int128>(m_seconds) * 1'000'000'000 + m_subsecond_nanos; }
    /** Seconds as a float, with the fraction added. */
    double as_secs_f64() const noexcept {
        return static_cast<double>(m_seconds) + static_cast<double>(m_subsecond_nanos) / 1e9;
    }
    tl::expected<SystemTime, ConversionError> to_system_time() const;

    /** Writes the value in `format`. */
    tl::expected<std::string, DateTimeFormatError> format(DateTimeFormat format) const;

    /** The RFC 3339 text, or the epoch-seconds text when the year is out of RFC 3339's range. */
    fmt::FmtResult display(fmt::Formatter& f) const;
    std::string to_string() const;
    /** "DateTime { seconds: S, subsecond_nanos: N }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;

private:
    constexpr DateTime(std::int64_t seconds, std::uint32_t nanos) noexcept
        : m_seconds(seconds), m_subsecond_nanos(nanos) {}

    std::int64_t m_seconds;
    std::uint32_t m_subsecond_nanos;
};

}  // namespace qel_wrenfold_types::date_time
