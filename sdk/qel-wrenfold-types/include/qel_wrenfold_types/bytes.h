#pragma once

// Byte buffers: `Bytes` is immutable and cheap to copy (copies and slices share one block);
// `BytesMut` grows and is frozen into a `Bytes` without copying. Neither clears memory that is
// about to be written: a reader fills a `BytesMut`'s spare room directly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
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
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : m_owner(std::move(owner)), m_data(data), m_size(size) {}

    std::shared_ptr<const void> m_owner;  // whatever holds the storage
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

/** A growable byte buffer, frozen into `Bytes` when complete. Its room past the end is never cleared. */
class BytesMut final {
public:
    BytesMut() = default;
    /** Room for `capacity` bytes, taken exactly. */
    explicit BytesMut(std::size_t capacity) { reserve(capacity); }
    /** The source is left empty. */
    BytesMut(BytesMut&& other) noexcept { *this = std::move(other); }
    BytesMut& operator=(BytesMut&& other) noexcept {
        if (this != &other) {
            m_block = std::move(other.m_block);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    // Copies would share the block and write over each other.
    BytesMut(const BytesMut&) = delete;
    BytesMut& operator=(const BytesMut&) = delete;

    void put(std::span<const std::uint8_t> data);
    void put(std::string_view text);
    void put_u8(std::uint8_t b) { put(std::span<const std::uint8_t>(&b, 1)); }
    /** Room for `additional` more bytes, taken exactly when the buffer must grow for it. */
    void reserve(std::size_t additional);
    void clear() noexcept { m_size = 0; }

    std::size_t size() const noexcept { return m_size; }
    /** The bytes there is room for, written ones included. */
    std::size_t capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_size == 0; }
    std::uint8_t* data() noexcept { return m_block.get(); }
    const std::uint8_t* data() const noexcept { return m_block.get(); }
    std::span<const std::uint8_t> span() const noexcept { return {m_block.get(), m_size}; }

    /**
     * The room past the end, at least `additional` bytes (reserved first when there is less), not
     * initialised: write into it, then `commit` how much was written.
     */
    std::span<std::uint8_t> spare(std::size_t additional);
    /** Takes `n` bytes written into the spare room into the buffer; more than the room is fatal. */
    void commit(std::size_t n);

    /** Turns the buffer into `Bytes` without copying (its spare room goes along); the builder is left empty. */
    Bytes freeze() &&;

    fmt::FmtResult render(fmt::Formatter& f) const { return fmt::write_byte_string(f, span()); }

private:
    // Moves the content into a new block of `capacity` bytes.
    void grow_to(std::size_t capacity);

    std::shared_ptr<std::uint8_t[]> m_block;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace qel_wrenfold_types::bytes
