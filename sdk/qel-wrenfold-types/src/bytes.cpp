#include "qel_wrenfold_types/bytes.h"

#include <algorithm>
#include <cstring>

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
    if (begin == end) return {};
    return Bytes(m_owner, m_data + begin, end - begin);
}

Bytes Bytes::split_to(std::size_t n) {
    if (n > m_size) fatal::fatal("split_to out of bounds");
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
    return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
}

void BytesMut::put(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    const std::size_t old_size = m_data.size();
    m_data.resize(old_size + data.size());
    std::memcpy(m_data.data() + old_size, data.data(), data.size());
}

void BytesMut::put(std::string_view text) {
    put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes BytesMut::freeze() && {
    Bytes frozen = Bytes::from_vector(std::move(m_data));
    m_data = {};
    return frozen;
}

}  // namespace qel_wrenfold_types::bytes
