/*
 * Allocates, frees and wipes the library's memory, and holds small byte and text helpers. Without
 * host hooks, each block is a system block whose length sits in a MEM_PREFIX_SIZE-byte prefix
 * before the returned address; OPENSSL_free reads it to wipe the whole block, and OPENSSL_realloc
 * reads it to size the copy. With host hooks, the host's size hook plays that part. The hooks are
 * consulted on every call, so a block must be released under the same hooks that allocated it.
 */
#include "crypto/mem/mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The largest request whose length plus the prefix still fits in a size_t.
constexpr std::size_t MAX_PREFIXED_LENGTH = std::numeric_limits<std::size_t>::max() - MEM_PREFIX_SIZE;

// The host allocator is in use only when it can allocate: a lone release or size hook would be
// handed blocks of the default allocator, whose address is not the start of a system block.
bool host_allocator_in_use() {
    // Setting the allocation hook alone aborts: the free and size hooks must come with it.
    if (OPENSSL_memory_alloc == nullptr) return false;
    QEL_LC_ASSERT(OPENSSL_memory_free != NULL);
    QEL_LC_ASSERT(OPENSSL_memory_get_size != NULL);
    return true;
}

// A realloc hook is accepted only together with all three other hooks.
void check_host_realloc() {
    if (OPENSSL_memory_realloc == nullptr) return;
    QEL_LC_ASSERT(OPENSSL_memory_alloc != NULL);
    QEL_LC_ASSERT(OPENSSL_memory_free != NULL);
    QEL_LC_ASSERT(OPENSSL_memory_get_size != NULL);
}

// Copies the prefix out, so the read does not depend on the prefix's alignment.
std::size_t prefixed_length(const void* block) {
    std::size_t length;
    std::memcpy(&length, static_cast<const std::uint8_t*>(block) - MEM_PREFIX_SIZE, sizeof(length));
    return length;
}

}  // namespace

void* OPENSSL_malloc(std::size_t length) {
    if (host_allocator_in_use()) {
        void* block = OPENSSL_memory_alloc(length);
        // A null result for a zero-length request is not reported as an error.
        if (block == nullptr && length != 0) QEL_LC_PUT_ERROR(lib::COMMON, reason::ALLOCATION_FAILED);
        return block;
    }
    // Without this check, a request of SIZE_MAX would wrap and allocate fewer than MEM_PREFIX_SIZE
    // bytes.
    if (length > MAX_PREFIXED_LENGTH) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::ALLOCATION_FAILED);
        return nullptr;
    }
    auto* raw = static_cast<std::uint8_t*>(std::malloc(length + MEM_PREFIX_SIZE));
    if (raw == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::ALLOCATION_FAILED);
        return nullptr;
    }
    std::memcpy(raw, &length, sizeof(length));
    return raw + MEM_PREFIX_SIZE;
}

void OPENSSL_free(void* block) {
    if (block == nullptr) return;
    if (host_allocator_in_use()) {
        // The host's blocks hold secrets too: wipe them before the host sees them again.
        mem_cleanse(block, OPENSSL_memory_get_size(block));
        OPENSSL_memory_free(block);
        return;
    }
    auto* raw = static_cast<std::uint8_t*>(block) - MEM_PREFIX_SIZE;
    // The stored length plus the prefix covers the whole system block, so all of it is wiped.
    const std::size_t total = prefixed_length(block) + MEM_PREFIX_SIZE;
    mem_cleanse(raw, total);
    // When sdallocx resolves, the block goes back through the sized release, with the size taken
    // from the prefix.
    if (sdallocx != nullptr) {
        sdallocx(raw, total, 0);
    } else {
        std::free(raw);
    }
}

void* OPENSSL_realloc(void* block, std::size_t length) {
    // A null block acts as a plain allocation.
    if (block == nullptr) return OPENSSL_malloc(length);
    check_host_realloc();
    // The host's realloc gets the block directly, and this code does not wipe the old memory.
    if (OPENSSL_memory_realloc != nullptr) return OPENSSL_memory_realloc(block, length);
    const std::size_t old_length = host_allocator_in_use() ? OPENSSL_memory_get_size(block) : prefixed_length(block);
    void* moved = OPENSSL_malloc(length);
    // On failure the old block is left as it was and stays the caller's.
    if (moved == nullptr) return nullptr;
    // Copies the smaller of the two lengths; shrinking 100 bytes to 40 copies 40. The old block is
    // then freed, which wipes it.
    std::memcpy(moved, block, old_length < length ? old_length : length);
    OPENSSL_free(block);
    return moved;
}

void* mem_zalloc(std::size_t length) {
    void* block = OPENSSL_malloc(length);
    if (block != nullptr) std::memset(block, 0, length);
    return block;
}

void* mem_calloc_checked(std::size_t count, std::size_t size) {
    // Refuses any count and size whose product would overflow; a size of 0 passes and asks for
    // zero bytes.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
        return nullptr;
    }
    return mem_zalloc(count * size);
}

void* mem_dup(const void* source, std::size_t length) {
    // A zero length gives null, which the caller cannot tell apart from an allocation failure.
    if (length == 0) return nullptr;
    void* copy = OPENSSL_malloc(length);
    if (copy != nullptr) std::memcpy(copy, source, length);
    return copy;
}

void mem_cleanse(void* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) return;
    std::memset(buffer, 0, length);
    // The compiler must assume the zeroes are read, so the store survives a free right after.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

// Returns 0 for equal buffers and nonzero otherwise; the value is not an ordering.
int mem_ct_compare(const void* a, const void* b, std::size_t length) {
    const auto* x = static_cast<const std::uint8_t*>(a);
    const auto* y = static_cast<const std::uint8_t*>(b);
    std::uint8_t difference = 0;
    // Every byte is visited whatever the data: no early exit.
    for (std::size_t i = 0; i < length; ++i) difference |= static_cast<std::uint8_t>(x[i] ^ y[i]);
    return difference;
}

// Reads at most maximum bytes, so the text need not be terminated within that range.
std::size_t mem_strnlen(const char* text, std::size_t maximum) {
    std::size_t length = 0;
    while (length < maximum && text[length] != '\0') ++length;
    return length;
}

int is_decimal_digit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

int is_hex_digit(int c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ? 1 : 0; }

// Returns 1 and sets out for a hex digit of either case; on 0, out is left untouched.
int hex_digit_value(std::uint8_t* out, int c) {
    if (is_decimal_digit(c)) {
        *out = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *out = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *out = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
        return 0;
    }
    return 1;
}

std::uint8_t* hex_decode(const char* text, std::size_t* out_length) {
    if (text == nullptr || out_length == nullptr) return nullptr;
    // Bounded by an odd number, so a text this long or longer is refused as odd.
    const std::size_t text_length = mem_strnlen(text, 32767);
    if (text_length % 2 != 0) return nullptr;
    const std::size_t length = text_length / 2;
    auto* bytes = static_cast<std::uint8_t*>(mem_zalloc(length));
    if (bytes == nullptr) return nullptr;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t high;
        std::uint8_t low;
        // Any character that is not a hex digit frees the buffer, and out_length is left
        // unchanged.
        if (!hex_digit_value(&high, text[2 * i]) || !hex_digit_value(&low, text[2 * i + 1])) {
            OPENSSL_free(bytes);
            return nullptr;
        }
        // The first character of each pair is the high nibble, so "a3" becomes 0xa3.
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    *out_length = length;
    return bytes;
}

// Formats into a new buffer from the chosen allocator, and the caller must release it through the
// same one. It tries 64 bytes first; a 100-character result grows the buffer to 101 bytes and
// prints again. Returns the length without the terminator, or -1 with errno set to ENOMEM and out
// set to null.
int format_text_alloc(char** out, const char* format, va_list args, text_allocator allocator) {
    const bool system = allocator == text_allocator::SYSTEM;
    auto allocate = [system](std::size_t n) { return system ? std::malloc(n) : OPENSSL_malloc(n); };
    auto release = [system](void* p) { system ? std::free(p) : OPENSSL_free(p); };
    auto reallocate = [system](void* p, std::size_t n) { return system ? std::realloc(p, n) : OPENSSL_realloc(p, n); };

    constexpr std::size_t FIRST_TRY = 64;
    auto* buffer = static_cast<char*>(allocate(FIRST_TRY));
    if (buffer != nullptr) {
        va_list copy;
        // The first print uses a copy because vsnprintf consumes the list; the second print uses
        // args itself.
        va_copy(copy, args);
        const int printed = std::vsnprintf(buffer, FIRST_TRY, format, copy);
        va_end(copy);
        if (printed >= 0 && static_cast<std::size_t>(printed) < FIRST_TRY) {
            *out = buffer;
            return printed;
        }
        if (printed >= 0) {
            const std::size_t size = static_cast<std::size_t>(printed) + 1;
            auto* grown = static_cast<char*>(reallocate(buffer, size));
            if (grown != nullptr) {
                buffer = grown;
                const int again = std::vsnprintf(buffer, size, format, args);
                if (again >= 0 && static_cast<std::size_t>(again) < size) {
                    *out = buffer;
                    return again;
                }
            }
        }
        release(buffer);
    }
    *out = nullptr;
    errno = ENOMEM;
    return -1;
}

void* align_pointer(void* ptr, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(ptr);
    // Rounds up to the next multiple of alignment, which must be a power of two; 0x1003 with 16
    // gives 0x1010.
    ptr = reinterpret_cast<void*>((address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1));
    QEL_LC_ASSERT(((uintptr_t)ptr & (alignment - 1)) == 0);
    return ptr;
}

}  // namespace qel::lc
