#pragma once

// The library's one allocator and the helpers around it. Every block carries its length in an
// 8-byte prefix so that release wipes the whole block without being told its size.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::lc {

/** Bytes in front of every block of the default allocator: the requested length. */
inline constexpr std::size_t MEM_PREFIX_SIZE = 8;

/** A block of `length` bytes, or NULL after common/allocation-failed. Length 0 gives a valid block. */
void* OPENSSL_malloc(std::size_t length);

/** Wipes and releases a block; NULL does nothing. */
void OPENSSL_free(void* block);

/**
 * Moves the block into a new one of `length` bytes (also when shrinking, so no copy of the old
 * contents outlives it) and wipes the old one. On failure gives NULL and the old block stays valid.
 */
void* OPENSSL_realloc(void* block, std::size_t length);

/** A zero-filled block, or NULL. */
void* mem_zalloc(std::size_t length);

/** A zero-filled block of count times size bytes; NULL after common/size-overflow when that overflows. */
void* mem_calloc_checked(std::size_t count, std::size_t size);

/** A new block holding a copy of `length` bytes; NULL (with no record) for length 0. */
void* mem_dup(const void* source, std::size_t length);

/** Copies `length` bytes between buffers that do not overlap; length 0 does nothing, also with NULL
 *  pointers (which the C library's copy does not allow). */
inline void* mem_copy(void* destination, const void* source, std::size_t length) {
    if (length == 0) return destination;
    return std::memcpy(destination, source, length);
}

/** Sets `length` bytes to `value`; length 0 does nothing, also with a NULL pointer. */
inline void* mem_fill(void* destination, int value, std::size_t length) {
    if (length == 0) return destination;
    return std::memset(destination, value, length);
}

/** Writes zeroes over the buffer in a way the compiler may not drop; NULL or length 0 does nothing. */
void mem_cleanse(void* buffer, std::size_t length);

/**
 * Compares two buffers in time that depends only on `length`: 0 when equal, otherwise a value
 * from 1 to 255.
 */
int mem_ct_compare(const void* a, const void* b, std::size_t length);

/** Bytes before the first NUL of `text`, at most `maximum`. */
std::size_t mem_strnlen(const char* text, std::size_t maximum);

/** 1 for '0' to '9', else 0. */
int is_decimal_digit(int c);

/** 1 for a decimal digit or a letter A to F in either case, else 0. */
int is_hex_digit(int c);

/** Stores the value 0-15 of a hexadecimal digit and gives 1; gives 0 and stores nothing otherwise. */
int hex_digit_value(std::uint8_t* out, int c);

/**
 * Decodes an even-length hexadecimal text (shorter than 32767 characters) into a new block and
 * stores its length; NULL for NULL arguments, an odd length or a character that is not a digit.
 */
std::uint8_t* hex_decode(const char* text, std::size_t* out_length);

/** Where `format_text_alloc` takes its buffer from. */
enum class text_allocator {
    SYSTEM,   // malloc/free: texts attached to the error queue
    LIBRARY,  // OPENSSL_malloc/OPENSSL_free
};

/**
 * Prints `format` with `args` into a new text from the chosen allocator and stores it in `*out`.
 * Returns the text's length, or -1 with `*out` NULL and errno ENOMEM.
 */
int format_text_alloc(char** out, const char* format, va_list args, text_allocator allocator)
    __attribute__((format(printf, 2, 0)));

/** `ptr` rounded up to the next multiple of `alignment` (a power of two). */
void* align_pointer(void* ptr, std::size_t alignment);

// Optional host allocator: when some object in the process defines these, every block goes
// through them instead of the size-prefixed default. The first three come together; the fourth
// needs the other three.
__attribute__((weak)) void* OPENSSL_memory_alloc(std::size_t length);
__attribute__((weak)) void OPENSSL_memory_free(void* block);
__attribute__((weak)) std::size_t OPENSSL_memory_get_size(void* block);
__attribute__((weak)) void* OPENSSL_memory_realloc(void* block, std::size_t length);

}  // namespace qel::lc

// A sized release offered by some system allocators; used when the process has one.
extern "C" __attribute__((weak)) void sdallocx(void* block, std::size_t size, int flags);
