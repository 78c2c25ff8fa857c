#pragma once

// Primitive values as text: reading integers and floats from the texts the service protocols carry
// (query parameters, XML element text, special floats in JSON strings), and writing them.

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::primitive {

/** A text was not a value of the expected type ("i32" or "f64"). */
class PrimitiveParseError final : public error::Error {
public:
    explicit PrimitiveParseError(std::string_view expected_type) : m_type(expected_type) {}
    std::string_view expected_type() const noexcept { return m_type; }
    /** "failed to parse input as " + the type. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "PrimitiveParseError(\"i32\")" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::string_view m_type;
};

/** An optional sign, then decimal digits and nothing else, within 32 signed bits. */
tl::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text);

/**
 * "NaN", "Infinity", "-Infinity", or a decimal float (optional sign, digits with an optional point
 * and exponent, rounded to nearest), or after an optional sign "inf", "infinity" or "nan" in any
 * letter case. No white space.
 */
tl::expected<double, PrimitiveParseError> parse_f64(std::string_view text);

/** Whether `text` is a plain decimal float (optional sign, digits, point, exponent) and its value. */
std::optional<double> parse_decimal_float(std::string_view text);

/** The shortest digits d1..dk that read back as a finite, non-zero magnitude, with p of 0.d1..dk × 10^p. */
struct ShortestDecimal {
    std::string digits;
    int point;
};
ShortestDecimal shortest_decimal(double magnitude);
ShortestDecimal shortest_decimal(float magnitude);

/** A primitive value with its own text buffer; `encode` writes the value's text. */
class PrimitiveEncoder final {
public:
    using Value =
        std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint64_t, float, double>;

    explicit PrimitiveEncoder(Value value) : m_value(value) {}

    /**
     * "true"/"false"; integers in decimal; floats as "NaN", "Infinity", "-Infinity" or the shortest
     * digits that read back to the value, laid out as 1.0, 1.5, 0.001 or 1e16 (see encode_f64).
     * The text lives as long as the encoder (or until the next call).
     */
    std::string_view encode();

private:
    Value m_value;
    std::string m_buffer;
};

/** The text of a 64-bit float as `PrimitiveEncoder` writes it. */
std::string encode_f64(double value);
/** The text of a 32-bit float as `PrimitiveEncoder` writes it. */
std::string encode_f32(float value);

}  // namespace qel_wrenfold_types::primitive
