/*
 * Provides `Bytes`, a read-only view made of a shared owner, a start pointer and a size, so
 * slicing and splitting share storage instead of copying it. `BytesMut` builds a buffer by
 * appending and grows by copying into a larger block; `freeze` then hands that block to a `Bytes`.
 * Empty results are default `Bytes` values with no owner, so they hold no storage.
 */
#include "qel_wrenfold_types/bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_wrenfold_types::bytes {

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view text) {
    return from_vector(std::vector<std::uint8_t>(text.begin(), text.end()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
    // An empty vector gives a default `Bytes` rather than an owner with no data.
    if (data.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    const std::uint8_t* start = owner->data();
    const std::size_t size = owner->size();
    return Bytes(std::move(owner), start, size);
}

Bytes Bytes::copy_wiped_on_release(std::string_view text) {
    if (text.empty()) return {};
    // The last share to go zeroes the block; the vector never regrows, so it has no other block.
    std::shared_ptr<const std::vector<std::uint8_t>> owner(
        new std::vector<std::uint8_t>(text.begin(), text.end()), [](const std::vector<std::uint8_t>* block) {
            secret::wipe(const_cast<std::uint8_t*>(block->data()), block->capacity());
            delete block;
        });
    const std::uint8_t* start = owner->data();
    const std::size_t size = owner->size();
    return Bytes(std::move(owner), start, size);
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
    if (begin > end || end > m_size) fatal::fatal("range out of bounds in Bytes::slice");
    // An empty range gives an ownerless `Bytes`, so it does not keep the block alive; `slice(2,
    // 5)` on 8 bytes gives 3 bytes starting at offset 2.
    if (begin == end) return {};
    return Bytes(m_owner, m_data + begin, end - begin);
}

Bytes Bytes::split_to(std::size_t n) {
    if (n > m_size) fatal::fatal("split_to out of bounds");
    // The head is taken before `*this` is replaced, because `slice` reads the current start and
    // size; for a size of 10 and `n` of 4, the head has 4 bytes and 6 remain.
    Bytes head = slice(0, n);
    *this = slice(n, m_size);
    return head;
}

Bytes Bytes::split_off(std::size_t n) {
    if (n > m_size) fatal::fatal("split_off out of bounds");
    Bytes tail = slice(n, m_size);
    *this = slice(0, n);
    return tail;
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
    // Compares contents, not owners, and checks the sizes first so that `std::equal` never reads
    // past the end of `b`.
    return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
}

void BytesMut::grow_to(std::size_t capacity) {
    // Not value-initialised: every byte is written before it is read.
    std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
    // Only the bytes already written are copied; the old block is released when `m_block` is
    // reassigned.
    if (m_size != 0) std::memcpy(block.get(), m_block.get(), m_size);
    m_block = std::move(block);
    m_capacity = capacity;
}

void BytesMut::reserve(std::size_t additional) {
    // Grows to the exact size asked for, without doubling: a size of 5, a capacity of 8 and a
    // reserve of 10 leave room for 3, so the buffer grows to 15.
    if (additional > m_capacity - m_size) grow_to(m_size + additional);
}

void BytesMut::put(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    // Growth doubles, so that a buffer built by many small puts is copied a bounded number of times.
    if (data.size() > m_capacity - m_size) grow_to(std::max(m_size + data.size(), 2 * m_capacity));
    std::memcpy(m_block.get() + m_size, data.data(), data.size());
    m_size += data.size();
}

void BytesMut::put(std::string_view text) {
    put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::span<std::uint8_t> BytesMut::spare(std::size_t additional) {
    reserve(additional);
    // The returned room can be larger than `additional`; the caller writes into it and then calls
    // `commit` with the number of bytes written.
    return {m_block.get() + m_size, m_capacity - m_size};
}

void BytesMut::commit(std::size_t n) {
    if (n > m_capacity - m_size) fatal::fatal("commit past the spare room of BytesMut");
    // Makes the next `n` spare bytes part of the contents; they must already have been written
    // through `spare`.
    m_size += n;
}

Bytes BytesMut::freeze() && {
    const std::size_t size = std::exchange(m_size, 0);
    // Leaves this `BytesMut` empty and without a block, so it can start again from nothing.
    m_capacity = 0;
    std::shared_ptr<std::uint8_t[]> block = std::move(m_block);
    // When nothing was written, the block is dropped here and an ownerless empty `Bytes` is
    // returned.
    if (size == 0) return {};
    const std::uint8_t* start = block.get();
    return Bytes(std::shared_ptr<const void>(std::move(block)), start, size);
}

}  // namespace qel_wrenfold_types::bytes
