#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

namespace varnhold::utils {

/** Zeroes memory in a way the optimiser may not drop. */
void secure_wipe(void* data, std::size_t size) noexcept;

/** Allocator that wipes every block before it is returned to the heap. */
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

/**
 * Text that holds a secret (a key, a token). The bytes always live on the heap, so no
 * small-string copy stays behind, and every buffer it ever used is wiped when released.
 * It prints as "** redacted **".
 */
class SecretString final {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : m_data(text.begin(), text.end()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            clear();
            m_data = std::move(other.m_data);
        }
        return *this;
    }
    ~SecretString() { clear(); }

    /** The secret itself; callers must not copy it into ordinary strings. */
    std::string_view expose() const noexcept { return {m_data.data(), m_data.size()}; }
    std::size_t size() const noexcept { return m_data.size(); }
    bool empty() const noexcept { return m_data.empty(); }

    void append(std::string_view text) {
        reserve_for(text.size());
        m_data.insert(m_data.end(), text.begin(), text.end());
    }
    void push_back(char c) {
        reserve_for(1);
        m_data.push_back(c);
    }
    void clear() noexcept {
        secure_wipe(m_data.data(), m_data.size());
        m_data.clear();
    }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.expose() == b.expose(); }
    friend std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << "** redacted **"; }

private:
    // Grow by hand so the old buffer goes through the wiping allocator, never realloc.
    void reserve_for(std::size_t extra) {
        if (m_data.size() + extra > m_data.capacity()) m_data.reserve((m_data.size() + extra) * 2);
    }

    std::vector<char, WipingAllocator<char>> m_data;
};

}  // namespace varnhold::utils
