#pragma once

// Looks into every heap block the program frees while a scan is on, for texts that must have been
// wiped before their memory was let go. Include this header in exactly one source file of a test
// binary: it replaces the global operator new and delete (scalar and array) with malloc and free,
// so that each freed block can be read over its whole usable size just before it goes.
//
// Under AddressSanitizer the sanitizer's own allocator stays in place; `available()` is false there
// and tests skip their scans.

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

namespace varnhold_test::freed_blocks {

namespace detail {

inline constexpr std::size_t MAX_NEEDLES = 4;
inline constexpr std::size_t MAX_NEEDLE_SIZE = 128;

// Fixed storage: the delete operators must not allocate.
struct State {
    std::array<std::array<char, MAX_NEEDLE_SIZE>, MAX_NEEDLES> needles{};
    std::array<std::size_t, MAX_NEEDLES> sizes{};
    std::size_t count = 0;
    std::atomic<bool> on{false};
    std::atomic<bool> found{false};
};

inline State& state() noexcept {
    static State s;
    return s;
}

inline void look(void* p) noexcept {
    State& s = state();
    if (p == nullptr || !s.on.load(std::memory_order_acquire)) return;
    const std::size_t size = malloc_usable_size(p);
    for (std::size_t i = 0; i < s.count; ++i) {
        if (memmem(p, size, s.needles[i].data(), s.sizes[i]) != nullptr) s.found.store(true);
    }
}

inline void* allocate(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace detail

/** Whether freed blocks can be looked into in this build. */
constexpr bool available() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

/**
 * A scan for the given texts (each non-empty, at most 128 bytes; at most four) over every block
 * freed from its construction to its destruction or `stop`. One scan at a time.
 */
class Scan final {
public:
    Scan(std::initializer_list<std::string_view> needles) noexcept {
        detail::State& s = detail::state();
        s.count = 0;
        for (const std::string_view needle : needles) {
            if (s.count == detail::MAX_NEEDLES || needle.empty() || needle.size() > detail::MAX_NEEDLE_SIZE)
                std::abort();
            std::memcpy(s.needles[s.count].data(), needle.data(), needle.size());
            s.sizes[s.count++] = needle.size();
        }
        s.found.store(false);
        s.on.store(true, std::memory_order_release);
    }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan() { stop(); }

    void stop() noexcept { detail::state().on.store(false, std::memory_order_release); }
    /** Whether a block freed so far held one of the texts. */
    bool found() const noexcept { return detail::state().found.load(); }
};

}  // namespace varnhold_test::freed_blocks

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return varnhold_test::freed_blocks::detail::allocate(n); }
void* operator new[](std::size_t n) { return varnhold_test::freed_blocks::detail::allocate(n); }
void operator delete(void* p) noexcept {
    varnhold_test::freed_blocks::detail::look(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    varnhold_test::freed_blocks::detail::look(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
#endif
