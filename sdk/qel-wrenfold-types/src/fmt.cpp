#include "qel_wrenfold_types/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "qel_wrenfold_types/utf8.h"

namespace qel_wrenfold_types::fmt {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Characters that would be invisible or would reorder text in a log viewer: control characters and
// the zero-width and bidirectional formatting characters, which could disguise a logged value.
bool is_unprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xfeff;
}

FmtResult write_code_point_escape(Formatter& f, char32_t cp) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    return f.write_str(std::string_view(buf, static_cast<std::size_t>(n)));
}

FmtResult write_hex_byte(Formatter& f, unsigned char b) {
    const char buf[4] = {'\\', 'x', HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0xf]};
    return f.write_str(std::string_view(buf, 4));
}

// Integer part, then the fraction without trailing zeros, then the unit.
FmtResult write_decimal(Formatter& f, std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                        std::string_view unit) {
    // Fraction digits are produced from the divisor downward and stop once the rest is zero, so
    // trailing zeros never appear: 1 with 500'000'000 / 100'000'000 gives "1.5". The fraction must
    // be below ten times the divisor.
    std::string text = std::to_string(integer);
    if (fraction > 0) {
        text.push_back('.');
        while (fraction > 0 && divisor > 0) {
            text.push_back(static_cast<char>('0' + fraction / divisor));
            fraction %= divisor;
            divisor /= 10;
        }
    }
    text.append(unit);
    return f.write_str(text);
}

}  // namespace

FmtResult write_quoted(Formatter& f, std::string_view text) {
    QEL_FMT_TRY(f.write_str("\""));
    std::size_t run_start = 0;
    std::size_t i = 0;
    // Unescaped runs are written in one piece; only escapes break them up.
    auto flush = [&](std::size_t end) -> FmtResult {
        if (end > run_start) return f.write_str(text.substr(run_start, end - run_start));
        return {};
    };
    while (i < text.size()) {
        // Invalid UTF-8 gives len 0. That single byte is written as \xNN and decoding resumes at
        // the next byte.
        const auto [cp, len] = utf8::decode_strict(text, i);
        std::string_view escape;
        bool needs_escape = true;
        if (len == 0) {
            QEL_FMT_TRY(flush(i));
            QEL_FMT_TRY(write_hex_byte(f, static_cast<unsigned char>(text[i])));
            run_start = ++i;
            continue;
        }
        switch (cp) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\t': escape = "\\t"; break;
        case '\r': escape = "\\r"; break;
        case '\n': escape = "\\n"; break;
        case '\0': escape = "\\0"; break;
        default: needs_escape = is_unprintable(cp); break;
        }
        if (needs_escape) {
            QEL_FMT_TRY(flush(i));
            if (!escape.empty()) {
                QEL_FMT_TRY(f.write_str(escape));
            } else {
                QEL_FMT_TRY(write_code_point_escape(f, cp));
            }
            // The next unescaped run starts after the whole encoded character, which can be
            // several bytes long.
            run_start = i + len;
        }
        i += len;
    }
    QEL_FMT_TRY(flush(text.size()));
    return f.write_str("\"");
}

FmtResult write_byte_string(Formatter& f, std::span<const std::uint8_t> bytes) {
    std::string out = "b\"";
    out.reserve(bytes.size() + 3);
    for (const std::uint8_t b : bytes) {
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // Printable ASCII is kept, and every other byte becomes two lowercase hex digits: 0xff
            // is written as "\xff".
            if (b >= 0x20 && b < 0x7f) {
                out.push_back(static_cast<char>(b));
            } else {
                out += "\\x";
                out.push_back(HEX_DIGITS[b >> 4]);
                out.push_back(HEX_DIGITS[b & 0xf]);
            }
        }
    }
    out.push_back('"');
    return f.write_str(out);
}

FmtResult write_duration(Formatter& f, std::chrono::nanoseconds span) {
    std::int64_t count = span.count();
    if (count < 0) {
        QEL_FMT_TRY(f.write_str("-"));
    }
    // Work on the magnitude as unsigned so the most negative count does not overflow.
    const std::uint64_t total = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::uint64_t secs = total / 1'000'000'000;
    const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
    // The unit follows the magnitude: 1.5 s gives "1.5s", 2'500'000 ns gives "2.5ms" and 999 ns
    // gives "999ns".
    if (secs > 0) return write_decimal(f, secs, nanos, 100'000'000, "s");
    if (nanos >= 1'000'000) return write_decimal(f, nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
    if (nanos >= 1'000) return write_decimal(f, nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
    return write_decimal(f, nanos, 0, 1, "ns");
}

FmtResult write_float(Formatter& f, double value) {
    if (std::isnan(value)) return f.write_str("NaN");
    if (std::isinf(value)) return f.write_str(value < 0 ? "-inf" : "inf");
    const double magnitude = std::fabs(value);
    char buf[64];
    // Zero and magnitudes from 1e-4 up to 1e16 use fixed notation, and everything else uses
    // scientific. to_chars without a precision gives the shortest text that reads back to the same
    // double.
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    const auto res =
        std::to_chars(buf, buf + sizeof buf, value, fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buf, res.ptr);
    if (fixed) {
        // Whole numbers keep a decimal point: "3" becomes "3.0".
        if (text.find('.') == std::string::npos) text += ".0";
    } else {
        // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        bool negative = false;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            negative = exponent[0] == '-';
            exponent.erase(0, 1);
        }
        while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
        text = mantissa + "e" + (negative ? "-" : "") + exponent;
    }
    return f.write_str(text);
}

FmtResult write_system_time(Formatter& f, std::chrono::system_clock::time_point at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    // Flooring keeps tv_nsec in 0 to 999'999'999 before 1970: -0.5 s gives tv_sec -1 and tv_nsec
    // 500'000'000.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = since_epoch - secs;
    return f.debug_struct("SystemTime")
        .field("tv_sec", static_cast<std::int64_t>(secs.count()))
        .field("tv_nsec", static_cast<std::int64_t>(nanos.count()))
        .finish();
}

}  // namespace qel_wrenfold_types::fmt
