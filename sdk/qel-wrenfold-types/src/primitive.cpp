/*
 * Parses and prints primitive values as text. parse_i32 and parse_f64 accept a strict decimal
 * grammar plus fixed words for NaN and infinity, and report failure as a PrimitiveParseError
 * naming the target type. For output, shortest_decimal takes the shortest round-trip digits and
 * the decimal exponent from std::to_chars. layout then picks plain or exponent form using per-type
 * bounds. PrimitiveEncoder applies these encoders to whichever alternative its variant holds and
 * keeps the text in its own buffer.
 */
#include "qel_wrenfold_types/primitive.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>

namespace qel_wrenfold_types::primitive {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The second argument must already be lower case; only the first argument's ASCII capitals are
// folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Lays out the shortest digits of a finite, non-zero magnitude. `digits` are the significant
// digits d1..dk and `point` the p of 0.d1..dk × 10^p; `bound` is 16 for doubles and 13 for floats,
// `small` the lowest p (exclusive) still written as 0.000ddd.
std::string layout(std::string_view digits, int point, int bound, int small) {
    const int count = static_cast<int>(digits.size());
    std::string out;
    if (point > 0 && point <= bound) {
        if (count <= point) {
            out.append(digits);
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits.substr(0, static_cast<std::size_t>(point)));
            out += '.';
            out.append(digits.substr(static_cast<std::size_t>(point)));
        }
    } else if (point > small && point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else {
        // Exponent form writes d.ddd, then e and point - 1, with no '+' sign and no decimal point
        // for a single digit, e.g. 1e16 or 1.5e-7.
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

template <class F>
ShortestDecimal shortest_of(F magnitude) {
    // The standard library's scientific form without a precision holds the shortest round-trip
    // digits: "d.ddde±XX".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = text.find('e');
    ShortestDecimal out{{}, 0};
    // Trace: "1.25e+02" gives digits "125", and exponent 2 becomes point 3, matching 0.125 × 10^3.
    for (const char c : text.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    std::string_view exp_text = text.substr(e + 1);
    // std::from_chars rejects a leading '+' but accepts '-', so only the plus is stripped.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    out.point = exponent + 1;
    return out;
}

template <class F>
std::string encode_float(F value, int bound, int small) {
    // NaN and the infinities use words that parse_f64 reads back. Zero keeps its sign, so negative
    // zero prints as "-0.0".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    const std::string_view sign = std::signbit(value) ? "-" : "";
    if (value == 0) return std::string(sign) + "0.0";
    const ShortestDecimal decimal = shortest_decimal(std::fabs(value));
    return std::string(sign) + layout(decimal.digits, decimal.point, bound, small);
}

}  // namespace

fmt::FmtResult PrimitiveParseError::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("failed to parse input as "));
    return f.write_str(m_type);
}

fmt::FmtResult PrimitiveParseError::render(fmt::Formatter& f) const {
    return f.debug_tuple("PrimitiveParseError").field(m_type).finish();
}

// Accepts an optional sign followed by one or more ASCII digits, with no spaces. The loop stops
// once the magnitude exceeds 2^31, so very long inputs cannot overflow the 64-bit accumulator.
tl::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text) {
    const auto fail = tl::unexpected(PrimitiveParseError("i32"));
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail;
    std::int64_t magnitude = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return fail;
        magnitude = magnitude * 10 + (c - '0');
        // Lets 2^31 itself through because -2147483648 is a valid i32; the positive case is
        // rejected below.
        if (magnitude > 2'147'483'648LL) return fail;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Trace: "2147483648" reaches 2^31 and fails here, while "-2147483648" becomes INT32_MIN.
    if (value > std::numeric_limits<std::int32_t>::max()) return fail;
    return static_cast<std::int32_t>(value);
}

// Requires at least one mantissa digit, so ".5" and "5." pass but "." does not. An exponent marker
// must be followed by digits. Anything else, including surrounding spaces, yields nullopt.
std::optional<double> parse_decimal_float(std::string_view text) {
    // Check the grammar first: the standard reader would also take words and hexadecimal forms.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t mantissa_start = i;
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    // Strips the sign before from_chars because it rejects '+', then reapplies it at the end, so
    // "-0" gives negative zero.
    const std::string_view unsigned_text = text.substr(mantissa_start);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
    // from_chars leaves value unchanged when out of range, so the result is worked out from the
    // text.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: the nearest value is infinity or zero. Which one follows from
        // the decimal exponent of the first significant digit.
        // p of 0.d1d2.. × 10^p for the first significant digit.
        long long position = 0;
        long long leading_fraction_zeros = 0;
        bool seen_point = false;
        bool found = false;
        // Trace: in "123.4e308" the 1 sits at position 1 and two more integer digits make 3; 3 +
        // 308 > 0 gives infinity. In "0.00012e-400" three fraction zeros give position -3, and
        // -403 gives zero.
        for (std::size_t k = mantissa_start; k < mantissa_end; ++k) {
            const char c = text[k];
            if (c == '.') {
                seen_point = true;
            } else if (!found) {
                if (c != '0') {
                    found = true;
                    position = seen_point ? -leading_fraction_zeros : 1;
                } else if (seen_point) {
                    ++leading_fraction_zeros;
                }
            } else if (!seen_point) {
                ++position;
            }
        }
        long long exponent = 0;
        if (mantissa_end < text.size()) {
            std::string_view exp_text = text.substr(mantissa_end + 1);
            bool exp_negative = false;
            if (exp_text[0] == '+' || exp_text[0] == '-') {
                exp_negative = exp_text[0] == '-';
                exp_text.remove_prefix(1);
            }
            for (const char c : exp_text) {
                // Clamps at 10^9 so a huge exponent cannot overflow long long.
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
            }
            if (exp_negative) exponent = -exponent;
        }
        // A mantissa of only zeros has no significant digit and always gives zero.
        value = (found && position + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Checks the exact words NaN, Infinity and -Infinity first. Then, after an optional sign, it
// accepts inf, infinity and nan in any case, e.g. "+INF" or "-nan". Everything else goes to the
// decimal grammar with its original sign.
tl::expected<double, PrimitiveParseError> parse_f64(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::string_view word = text;
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(word, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    }
    if (std::optional<double> value = parse_decimal_float(text)) return *value;
    return tl::unexpected(PrimitiveParseError("f64"));
}

ShortestDecimal shortest_decimal(double magnitude) { return shortest_of(magnitude); }
ShortestDecimal shortest_decimal(float magnitude) { return shortest_of(magnitude); }

// Plain form covers points -4..16 for doubles and -5..13 for floats; outside those ranges exponent
// form is written.
std::string encode_f64(double value) { return encode_float(value, 16, -5); }
std::string encode_f32(float value) { return encode_float(value, 13, -6); }

// Formats the held alternative into m_buffer and returns a view of that buffer. Integers are
// widened to long long or unsigned long long by signedness, so each prints as a decimal number.
std::string_view PrimitiveEncoder::encode() {
    m_buffer = std::visit(
        [](auto v) -> std::string {
            using V = decltype(v);
            if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, float>) {
                return encode_f32(v);
            } else if constexpr (std::is_same_v<V, double>) {
                return encode_f64(v);
            } else {
                return std::to_string(
                    static_cast<std::conditional_t<std::is_signed_v<V>, long long, unsigned long long>>(v));
            }
        },
        m_value);
    return m_buffer;
}

}  // namespace qel_wrenfold_types::primitive
