#pragma once

// Byte buffers: `Bytes` is immutable and cheap to copy (copies and slices share one block);
// `BytesMut` grows and is frozen into a `Bytes` without copying.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::bytes {

class BytesMut;

/** An immutable, reference-counted byte buffer; slices share the storage of their parent. */
class Bytes final {
public:
    Bytes() noexcept = default;
    /** Copies `data` into a new block. */
    static Bytes copy_from(std::span<const std::uint8_t> data);
    static Bytes copy_from(std::string_view text);
    /** Takes over the vector's storage without copying. */
    static Bytes from_vector(std::vector<std::uint8_t> data);
    /** Copies `text` into a block that is zeroed before it is freed: for contents that hold secrets. */
    static Bytes copy_wiped_on_release(std::string_view text);

    const std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {m_data, m_size}; }
    std::string_view as_text() const noexcept { return {reinterpret_cast<const char*>(m_data), m_size}; }
    std::uint8_t operator[](std::size_t i) const noexcept { return m_data[i]; }
    const std::uint8_t* begin() const noexcept { return m_data; }
    const std::uint8_t* end() const noexcept { return m_data + m_size; }

    /** The bytes [begin, end) sharing this buffer's storage; a range outside the buffer is fatal. */
    Bytes slice(std::size_t begin, std::size_t end) const;
    /** Removes and returns the first `n` bytes (fatal when n > size). */
    Bytes split_to(std::size_t n);
    /** Removes and returns the bytes from `n` on (fatal when n > size). */
    Bytes split_off(std::size_t n);
    /** Whether both share one storage block (for tests of sharing). */
    bool shares_storage_with(const Bytes& other) const noexcept { return m_owner && m_owner == other.m_owner; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

    /** b"..." with the byte-string escapes. */
    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_byte_string(f, span()); }

private:
    friend class BytesMut;
    Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner, const std::uint8_t* data, std::size_t size)
        : m_owner(std::move(owner)), m_data(data), m_size(size) {}

    std::shared_ptr<const std::vector<std::uint8_t>> m_owner;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

/** A growable byte buffer, frozen into `Bytes` when complete. */
class BytesMut final {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { m_data.reserve(capacity); }

    void put(std::span<const std::uint8_t> data);
    void put(std::string_view text);
    void put_u8(std::uint8_t b) { m_data.push_back(b); }
    void reserve(std::size_t additional) { m_data.reserve(m_data.size() + additional); }
    void clear() noexcept { m_data.clear(); }

    std::size_t size() const noexcept { return m_data.size(); }
    bool empty() const noexcept { return m_data.empty(); }
    std::uint8_t* data() noexcept { return m_data.data(); }
    const std::uint8_t* data() const noexcept { return m_data.data(); }
    std::span<const std::uint8_t> span() const noexcept { return m_data; }

    /** Turns the buffer into `Bytes` without copying; the builder is left empty. */
    Bytes freeze() &&;

    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_byte_string(f, span()); }

private:
    std::vector<std::uint8_t> m_data;
};

}  // namespace qel_wrenfold_types::bytes
