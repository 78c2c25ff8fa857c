#pragma once

// UTF-8 validation that says where the text stops being valid, for errors that point at the bad
// byte (header values, XML input).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

/** A UTF-8 failure as an SDK error: "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I". */
class Utf8DecodeError final : public error::Error {
public:
    explicit Utf8DecodeError(Utf8Error error) : m_error(error) {}
    const Utf8Error& error() const noexcept { return m_error; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override { return m_error.render(f); }

private:
    Utf8Error m_error;
};

}  // namespace qel_wrenfold_types::utf8
