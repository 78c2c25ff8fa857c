/*
 * Helpers for handling secret bytes. They zero memory in a way the compiler keeps, compare byte
 * spans without stopping at the first difference, and provide a heap buffer that zeroes its whole
 * allocation before freeing or regrowing it. SecretString and SecretBytes always stream as
 * REDACTED.
 */
#include "qel_wrenfold_types/secret.h"

#include <cstring>
#include <ostream>
#include <algorithm>
#include <utility>

namespace qel_wrenfold_types::secret {

void wipe(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    // The barrier tells the compiler the zeroed memory is read, so the memset is not dropped as a
    // dead store before the block is freed.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

void wipe_string(std::string& text) noexcept {
    // The size is raised to the capacity (no new block) so the whole buffer may be written.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}

// Unequal lengths return at once, so only the contents are compared without an early exit; every
// byte pair is XORed into diff.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

namespace detail {

// An empty source allocates nothing.
WipingBuffer::WipingBuffer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    m_data = new std::uint8_t[size];
    m_capacity = size;
    std::memcpy(m_data, data, size);
    m_size = size;
}

WipingBuffer::WipingBuffer(WipingBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

// Copying into a temporary first leaves this buffer untouched if the copy's allocation throws.
WipingBuffer& WipingBuffer::operator=(const WipingBuffer& other) {
    if (this != &other) {
        WipingBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WipingBuffer& WipingBuffer::operator=(WipingBuffer&& other) noexcept {
    if (this != &other) {
        // The old block is wiped and freed before this buffer takes over the other's block.
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void WipingBuffer::append(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    if (m_size + size > m_capacity) {
        // Growth at least doubles: capacity 8 holding 6 bytes, plus 5 more, becomes max(16, 11) =
        // 16.
        const std::size_t capacity = std::max(m_capacity * 2, m_size + size);
        auto* fresh = new std::uint8_t[capacity];
        if (m_size > 0) std::memcpy(fresh, m_data, m_size);
        // release() zeroes m_size, so the count is saved first; the old bytes are already in fresh
        // before release() wipes them.
        const std::size_t size_before = m_size;
        release();
        m_data = fresh;
        m_capacity = capacity;
        m_size = size_before;
    }
    std::memcpy(m_data + m_size, data, size);
    m_size += size;
}

void WipingBuffer::clear() noexcept {
    // The whole capacity is wiped, not just m_size bytes, because bytes past the current size may
    // still hold older data.
    wipe(m_data, m_capacity);
    m_size = 0;
}

void WipingBuffer::release() noexcept {
    wipe(m_data, m_capacity);
    delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

}  // namespace detail

SecretString SecretString::take(std::string& source) {
    // The copy is made before the source is wiped and emptied, so the caller's string ends up
    // empty.
    SecretString secret(source);
    wipe_string(source);
    return secret;
}

std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << REDACTED; }
std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << REDACTED; }

}  // namespace qel_wrenfold_types::secret
