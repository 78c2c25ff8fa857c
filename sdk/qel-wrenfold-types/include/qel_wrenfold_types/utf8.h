#pragma once

// UTF-8 validation that says where the text stops being valid, for errors that point at the bad
// byte (header values, XML input).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_types::utf8 {

/** Where a byte sequence stops being UTF-8. */
struct Utf8Error {
    /** Bytes from the start that are valid UTF-8. */
    std::size_t valid_up_to = 0;
    /** Length of the invalid sequence found there; none when the input ended inside a sequence. */
    std::optional<std::size_t> error_len;

    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Utf8Error").field("valid_up_to", valid_up_to).field("error_len", error_len).finish();
    }
};

/** The first invalid place of `bytes`, or none when all of it is UTF-8 (overlong forms and surrogates are invalid). */
std::optional<Utf8Error> check(std::span<const std::uint8_t> bytes) noexcept;
std::optional<Utf8Error> check(std::string_view text) noexcept;

/** Whether `text` is UTF-8 throughout. */
inline bool is_valid(std::string_view text) noexcept { return !check(text).has_value(); }

/** `bytes` as text with every invalid sequence replaced by U+FFFD. */
std::string to_string_lossy(std::span<const std::uint8_t> bytes);
std::string to_string_lossy(std::string_view bytes);

/** A UTF-8 failure as an SDK error: "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence
 * from index I". */
class Utf8DecodeError final : public error::Error {
public:
    explicit Utf8DecodeError(Utf8Error error) : m_error(error) {}
    const Utf8Error& error() const noexcept { return m_error; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override { return m_error.render(f); }

private:
    Utf8Error m_error;
};

/** Whether a code point has the Unicode White_Space property. */
bool is_white_space(char32_t c) noexcept;

/** The code point at byte `at` of `text` and its length in bytes; length 0 when the bytes there are not
 * well-formed UTF-8 (overlong forms, surrogates and truncated sequences included). */
std::pair<char32_t, std::size_t> decode_strict(std::string_view text, std::size_t at) noexcept;

/** The code point at byte `at` of valid UTF-8 `text` and its length in bytes (U+FFFD, 1 for a stray byte). */
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) noexcept;

/** `text` (valid UTF-8) without White_Space characters at either end. */
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace qel_wrenfold_types::utf8
