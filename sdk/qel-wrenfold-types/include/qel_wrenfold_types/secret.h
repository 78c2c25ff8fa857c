#pragma once

// Texts and byte strings that hold secrets (keys, tokens). Their bytes always live in one heap
// block that no small-string buffer ever copies, every block they let go of is zeroed over its
// whole capacity first, and they render as "** redacted **" whatever they hold.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::secret {

/** Zeroes memory in a way the optimiser may not drop. */
void wipe(void* data, std::size_t size) noexcept;
/** Zeroes everything the string ever reserved (its inline buffer too) and empties it. */
void wipe_string(std::string& text) noexcept;

/** Constant-time comparison of two byte ranges of equal length (lengths are not secret). */
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

/** The text every secret renders as. */
inline constexpr std::string_view REDACTED = "** redacted **";

namespace detail {

// One heap block with an explicit capacity, zeroed over that capacity before it is released or
// replaced. Growth copies into a new block and wipes the old one; nothing goes through realloc.
class WipingBuffer final {
public:
    WipingBuffer() noexcept = default;
    WipingBuffer(const std::uint8_t* data, std::size_t size);
    WipingBuffer(const WipingBuffer& other) : WipingBuffer(other.data(), other.size()) {}
    WipingBuffer(WipingBuffer&& other) noexcept;
    WipingBuffer& operator=(const WipingBuffer& other);
    WipingBuffer& operator=(WipingBuffer&& other) noexcept;
    ~WipingBuffer() { release(); }

    const std::uint8_t* data() const noexcept { return m_data; }
    std::uint8_t* data() noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_capacity; }

    void append(const std::uint8_t* data, std::size_t size);
    /** Zeroes the whole capacity and sets the size to zero; the block is kept for reuse. */
    void clear() noexcept;
    /** Zeroes and frees the block. */
    void release() noexcept;

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace detail

/** A secret text. Prints as ** redacted **; renders as "** redacted **". */
class SecretString final {
public:
    SecretString() noexcept = default;
    explicit SecretString(std::string_view text)
        : m_buf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
    /** Takes the text of `source` and wipes the string's own buffer (its whole capacity). */
    static SecretString take(std::string& source);

    /** The secret itself, for the code that must use it; never copy it into an ordinary string. */
    std::string_view expose() const noexcept { return {reinterpret_cast<const char*>(m_buf.data()), m_buf.size()}; }
    std::size_t size() const noexcept { return m_buf.size(); }
    bool empty() const noexcept { return m_buf.size() == 0; }
    /** Reserved bytes, all of which are wiped on release. */
    std::size_t capacity() const noexcept { return m_buf.capacity(); }

    void append(std::string_view text) {
        m_buf.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void clear() noexcept { m_buf.clear(); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return constant_time_equal({a.m_buf.data(), a.m_buf.size()}, {b.m_buf.data(), b.m_buf.size()});
    }
    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_quoted(f, REDACTED); }
    fmt::FmtResult display(fmt::Formatter& f) const { return f.write_str(REDACTED); }

private:
    detail::WipingBuffer m_buf;
};

/** Secret bytes (a key). Renders as "** redacted **". */
class SecretBytes final {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : m_buf(bytes.data(), bytes.size()) {}

    std::span<const std::uint8_t> expose() const noexcept { return {m_buf.data(), m_buf.size()}; }
    std::span<std::uint8_t> expose_mut() noexcept { return {m_buf.data(), m_buf.size()}; }
    std::size_t size() const noexcept { return m_buf.size(); }
    bool empty() const noexcept { return m_buf.size() == 0; }
    std::size_t capacity() const noexcept { return m_buf.capacity(); }

    void append(std::span<const std::uint8_t> bytes) { m_buf.append(bytes.data(), bytes.size()); }
    void clear() noexcept { m_buf.clear(); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return constant_time_equal(a.expose(), b.expose());
    }
    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_quoted(f, REDACTED); }
    fmt::FmtResult display(fmt::Formatter& f) const { return f.write_str(REDACTED); }

private:
    detail::WipingBuffer m_buf;
};

std::ostream& operator<<(std::ostream& os, const SecretString& secret);
std::ostream& operator<<(std::ostream& os, const SecretBytes& secret);

}  // namespace qel_wrenfold_types::secret
