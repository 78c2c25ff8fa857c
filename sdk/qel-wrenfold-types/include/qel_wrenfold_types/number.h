#pragma once

// The untyped number of the service protocols (a JSON number, for instance): a non-negative
// integer, a negative integer or a float, and the error of converting it to a concrete type.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::number {

/** The error of an integer conversion whose value does not fit the target type. */
class IntConversionError final : public error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override {
        return f.write_str("out of range integral type conversion attempted");
    }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("IntConversionError"); }
};

class TryFromNumberError final : public error::Error {
public:
    enum class Kind : std::uint8_t {
        OutsideIntegerRange,
        U64ToFloatLossyConversion,
        I64ToFloatLossyConversion,
        F64ToF32LossyConversion,
        FloatToIntegerLossyConversion,
        NegativeToUnsignedLossyConversion,
    };

    static TryFromNumberError outside_integer_range() { return TryFromNumberError(Kind::OutsideIntegerRange); }
    static TryFromNumberError u64_to_float_lossy(std::uint64_t value);
    static TryFromNumberError i64_to_float_lossy(std::int64_t value);
    static TryFromNumberError f64_to_f32_lossy(double value);
    static TryFromNumberError float_to_integer_lossy(double value);
    static TryFromNumberError negative_to_unsigned_lossy(std::int64_t value);

    Kind kind() const noexcept { return m_kind; }

    /** The kind's text, e.g. "cannot convert floating point number 3.5 into an integer". */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "TryFromNumberError { kind: FloatToIntegerLossyConversion(3.5) }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    /** The integer conversion error of `OutsideIntegerRange`; none for the other kinds. */
    const error::Error* source() const noexcept override;

private:
    explicit TryFromNumberError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::uint64_t m_unsigned = 0;
    std::int64_t m_signed = 0;
    double m_float = 0;
    IntConversionError m_int_error;
};

/** A float in the fewest digits that read back to it, as a plain decimal without exponent. */
std::string plain_float_text(double value);

class Number final {
public:
    enum class Kind : std::uint8_t { PosInt, NegInt, Float };

    static constexpr Number pos_int(std::uint64_t value) noexcept { return Number(Kind::PosInt, value, 0, 0); }
    static constexpr Number neg_int(std::int64_t value) noexcept { return Number(Kind::NegInt, 0, value, 0); }
    static constexpr Number from_float(double value) noexcept { return Number(Kind::Float, 0, 0, value); }

    Kind kind() const noexcept { return m_kind; }
    std::uint64_t pos_int_value() const noexcept { return m_unsigned; }
    std::int64_t neg_int_value() const noexcept { return m_signed; }
    double float_value() const noexcept { return m_float; }

    /**
     * The number as an integer type: integers must fit (`OutsideIntegerRange`, or
     * `NegativeToUnsignedLossyConversion` for a negative into an unsigned type); a float must be a
     * whole number within the type (`FloatToIntegerLossyConversion`): 3.0 converts, 3.5 does not.
     */
    template <std::integral I>
    requires(!std::same_as<I, bool>) tl::expected<I, TryFromNumberError> to_integer()
    const {
        using Limits = std::numeric_limits<I>;
        switch (m_kind) {
        case Kind::PosInt:
            if (m_unsigned > static_cast<std::uint64_t>(Limits::max())) {
                return tl::unexpected(TryFromNumberError::outside_integer_range());
            }
            return static_cast<I>(m_unsigned);
        case Kind::NegInt:
            if constexpr (std::is_unsigned_v<I>) {
                if (m_signed < 0) return tl::unexpected(TryFromNumberError::negative_to_unsigned_lossy(m_signed));
                if (static_cast<std::uint64_t>(m_signed) > static_cast<std::uint64_t>(Limits::max())) {
                    return tl::unexpected(TryFromNumberError::outside_integer_range());
                }
            } else {
                if (m_signed < static_cast<std::int64_t>(Limits::min()) ||
                    m_signed > static_cast<std::int64_t>(Limits::max())) {
                    return tl::unexpected(TryFromNumberError::outside_integer_range());
                }
            }
            return static_cast<I>(m_signed);
        case Kind::Float: break;
        }
        // Cut toward zero and check that the cut reads back as the same float. The bounds are
        // compared in floating point first: saturating at a 64-bit bound would let 2^63 "round
        // trip" to 2^63 - 1, since that maximum is not representable as a double.
        const double low = static_cast<double>(Limits::min());
        const double high_exclusive = std::ldexp(1.0, Limits::digits);
        if (!(m_float >= low && m_float < high_exclusive) || std::trunc(m_float) != m_float) {
            return tl::unexpected(TryFromNumberError::float_to_integer_lossy(m_float));
        }
        const I cut = static_cast<I>(m_float);
        return cut;
    }
    tl::expected<std::int32_t, TryFromNumberError> to_i32() const { return to_integer<std::int32_t>(); }
    tl::expected<std::int64_t, TryFromNumberError> to_i64() const { return to_integer<std::int64_t>(); }
    tl::expected<std::uint64_t, TryFromNumberError> to_u64() const { return to_integer<std::uint64_t>(); }

    /** As a 64-bit float; integers must convert without losing precision. */
    tl::expected<double, TryFromNumberError> to_f64() const;
    /** As a 32-bit float; any value that a 32-bit float cannot hold exactly is refused. */
    tl::expected<float, TryFromNumberError> to_f32() const;

    /** Same variant and value (so a NaN float equals nothing). */
    friend bool operator==(const Number& a, const Number& b) noexcept {
        if (a.m_kind != b.m_kind) return false;
        switch (a.m_kind) {
        case Kind::PosInt: return a.m_unsigned == b.m_unsigned;
        case Kind::NegInt: return a.m_signed == b.m_signed;
        case Kind::Float: return a.m_float == b.m_float;
        }
        return false;
    }

    /** "PosInt(42)", "NegInt(-1)" or "Float(1.5)". */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    constexpr Number(Kind kind, std::uint64_t u, std::int64_t s, double d) noexcept
        : m_kind(kind), m_unsigned(u), m_signed(s), m_float(d) {}

    Kind m_kind;
    std::uint64_t m_unsigned;
    std::int64_t m_signed;
    double m_float;
};

}  // namespace qel_wrenfold_types::number
