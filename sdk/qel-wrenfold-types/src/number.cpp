/*
 * Converts numbers to double or float only when no precision is lost, and describes refused
 * conversions as TryFromNumberError values. Number holds an unsigned, signed or floating value
 * according to its kind. Integer conversions go through exact_float, and float narrowing compares
 * a round trip. Error messages print floats with plain_float_text, which spells out the digits
 * from primitive::shortest_decimal without an exponent.
 */
#include "qel_wrenfold_types/number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "qel_wrenfold_types/primitive.h"

namespace qel_wrenfold_types::number {

// Traces: 12.5 gives digits "125" with point 2, so "12.5". 0.00125 has point -2, so "0." plus "00"
// plus "125". 1e40 has point 41 after its one digit, so forty zeros follow it. Negative zero
// yields "-0".
std::string plain_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out = std::signbit(value) ? "-" : "";
    if (value == 0) return out + "0";
    // The shortest digits, laid out without an exponent: 1e40 shows as a 1 and forty zeros.
    const primitive::ShortestDecimal decimal = primitive::shortest_decimal(std::fabs(value));
    const int count = static_cast<int>(decimal.digits.size());
    if (decimal.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decimal.point), '0');
        out += decimal.digits;
    } else if (decimal.point >= count) {
        out += decimal.digits;
        out.append(static_cast<std::size_t>(decimal.point - count), '0');
    } else {
        out += decimal.digits.substr(0, static_cast<std::size_t>(decimal.point));
        out += '.';
        out += decimal.digits.substr(static_cast<std::size_t>(decimal.point));
    }
    return out;
}

// Each factory stores the offending value in the member that display and render read for that
// kind.
TryFromNumberError TryFromNumberError::u64_to_float_lossy(std::uint64_t value) {
    TryFromNumberError e(Kind::U64ToFloatLossyConversion);
    e.m_unsigned = value;
    return e;
}

TryFromNumberError TryFromNumberError::i64_to_float_lossy(std::int64_t value) {
    TryFromNumberError e(Kind::I64ToFloatLossyConversion);
    e.m_signed = value;
    return e;
}

TryFromNumberError TryFromNumberError::f64_to_f32_lossy(double value) {
    TryFromNumberError e(Kind::F64ToF32LossyConversion);
    e.m_float = value;
    return e;
}

TryFromNumberError TryFromNumberError::float_to_integer_lossy(double value) {
    TryFromNumberError e(Kind::FloatToIntegerLossyConversion);
    e.m_float = value;
    return e;
}

TryFromNumberError TryFromNumberError::negative_to_unsigned_lossy(std::int64_t value) {
    TryFromNumberError e(Kind::NegativeToUnsignedLossyConversion);
    e.m_signed = value;
    return e;
}

fmt::FmtResult TryFromNumberError::display(fmt::Formatter& f) const {
    std::string text;
    switch (m_kind) {
    // This message carries no value; the wrapped integer error is exposed through source()
    // instead.
    case Kind::OutsideIntegerRange: text = "integer too large"; break;
    case Kind::U64ToFloatLossyConversion:
        text = "cannot convert " + std::to_string(m_unsigned) + "u64 into a floating point type without precision loss";
        break;
    case Kind::I64ToFloatLossyConversion:
        text = "cannot convert " + std::to_string(m_signed) + "i64 into a floating point type without precision loss";
        break;
    case Kind::F64ToF32LossyConversion:
        text = "will not attempt to convert " + plain_float_text(m_float) + "f64 into a f32";
        break;
    case Kind::FloatToIntegerLossyConversion:
        text = "cannot convert floating point number " + plain_float_text(m_float) + " into an integer";
        break;
    case Kind::NegativeToUnsignedLossyConversion:
        text = "cannot convert negative integer " + std::to_string(m_signed) + " into an unsigned integer type";
        break;
    }
    return f.write_str(text);
}

fmt::FmtResult TryFromNumberError::render(fmt::Formatter& f) const {
    return f.debug_struct("TryFromNumberError")
        .field_with("kind",
                    [&](fmt::Formatter& inner) -> fmt::FmtResult {
                        switch (m_kind) {
                        case Kind::OutsideIntegerRange:
                            return inner.debug_tuple("OutsideIntegerRange").field(m_int_error).finish();
                        case Kind::U64ToFloatLossyConversion:
                            return inner.debug_tuple("U64ToFloatLossyConversion").field(m_unsigned).finish();
                        case Kind::I64ToFloatLossyConversion:
                            return inner.debug_tuple("I64ToFloatLossyConversion").field(m_signed).finish();
                        case Kind::F64ToF32LossyConversion:
                            return inner.debug_tuple("F64ToF32LossyConversion").field(m_float).finish();
                        case Kind::FloatToIntegerLossyConversion:
                            return inner.debug_tuple("FloatToIntegerLossyConversion").field(m_float).finish();
                        case Kind::NegativeToUnsignedLossyConversion:
                            return inner.debug_tuple("NegativeToUnsignedLossyConversion").field(m_signed).finish();
                        }
                        return {};
                    })
        .finish();
}

// Only OutsideIntegerRange wraps another error; the lossy kinds have no source.
const error::Error* TryFromNumberError::source() const noexcept {
    return m_kind == Kind::OutsideIntegerRange ? &m_int_error : nullptr;
}

namespace {

// An integer as a float type, refused when the float cannot hold it exactly.
template <class F, class I>
tl::expected<F, TryFromNumberError> exact_float(I value) {
    // Converts first and then checks the result. For example, 2^53 + 1 becomes 2^53 as a double,
    // the cast back gives a different integer, and the conversion is refused.
    const auto f = static_cast<F>(value);
    // The bound (2^64 or 2^63) is not itself an I: the largest values round up to it.
    const F bound = std::ldexp(F(1), std::numeric_limits<I>::digits);
    if (f >= bound || static_cast<I>(f) != value) {
        if constexpr (std::is_unsigned_v<I>) {
            return tl::unexpected(TryFromNumberError::u64_to_float_lossy(value));
        } else {
            return tl::unexpected(TryFromNumberError::i64_to_float_lossy(value));
        }
    }
    return f;
}

}  // namespace

// Integer kinds succeed only when exactly representable; a stored float is returned as is,
// including NaN and infinities.
tl::expected<double, TryFromNumberError> Number::to_f64() const {
    switch (m_kind) {
    case Kind::PosInt: return exact_float<double>(m_unsigned);
    case Kind::NegInt: return exact_float<double>(m_signed);
    case Kind::Float: break;
    }
    return m_float;
}

// Narrows a stored double only when the float holds the same value: 0.5 passes and 0.1 fails.
// Infinities pass because they compare equal after narrowing.
tl::expected<float, TryFromNumberError> Number::to_f32() const {
    switch (m_kind) {
    case Kind::PosInt: return exact_float<float>(m_unsigned);
    case Kind::NegInt: return exact_float<float>(m_signed);
    case Kind::Float: break;
    }
    const auto narrowed = static_cast<float>(m_float);
    // NaN never compares equal to itself, so without this line every NaN would be reported as
    // lossy.
    if (std::isnan(m_float)) return narrowed;
    if (static_cast<double>(narrowed) != m_float) {
        return tl::unexpected(TryFromNumberError::f64_to_f32_lossy(m_float));
    }
    return narrowed;
}

// The debug form names the active kind with its one value, e.g. NegInt(-3).
fmt::FmtResult Number::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::PosInt: return f.debug_tuple("PosInt").field(m_unsigned).finish();
    case Kind::NegInt: return f.debug_tuple("NegInt").field(m_signed).finish();
    case Kind::Float: break;
    }
    return f.debug_tuple("Float").field(m_float).finish();
}

}  // namespace qel_wrenfold_types::number
