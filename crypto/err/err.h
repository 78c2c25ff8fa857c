#pragma once

// The per-thread error queue. Every fallible library function returns 1 / a handle on success and
// 0 / NULL on failure; the function that detects the failure pushes one record here. The queue is
// diagnostic only: results alone decide control flow.

#include <cstdint>

namespace qel::lc {

/** Library numbers, bits 24-31 of a packed error code. */
namespace lib {
inline constexpr int BN = 3;
inline constexpr int RSA = 4;
inline constexpr int DH = 5;
inline constexpr int EVP = 6;
inline constexpr int DSA = 10;
inline constexpr int COMMON = 14;
inline constexpr int EC = 15;
inline constexpr int ECDSA = 26;
inline constexpr int ECDH = 27;
inline constexpr int HMAC = 28;
inline constexpr int DIGEST = 29;
inline constexpr int CIPHER = 30;
inline constexpr int HKDF = 31;
}  // namespace lib

/**
 * Reason numbers shared by every library. Reasons 1-63 name the library whose failure is passed
 * on; 100 and above are specific to one library.
 */
namespace reason {
inline constexpr int ALLOCATION_FAILED = 65;
inline constexpr int WRONG_STATE = 66;
inline constexpr int NULL_ARGUMENT = 67;
inline constexpr int INTERNAL_ERROR = 68;
inline constexpr int SIZE_OVERFLOW = 69;
}  // namespace reason

/** Packs a library and a reason (cut to 12 bits) into one code. */
constexpr std::uint32_t err_pack(int library, int reason_number) {
    return (static_cast<std::uint32_t>(library) << 24) | (static_cast<std::uint32_t>(reason_number) & 0xfffU);
}
constexpr int err_library(std::uint32_t packed) { return static_cast<int>(packed >> 24); }
constexpr int err_reason(std::uint32_t packed) { return static_cast<int>(packed & 0xfffU); }

/** One slot of the ring. */
struct err_entry {
    const char* file;      // static string, not owned
    char* data;            // attached text, owned, from the system allocator
    std::uint32_t packed;  // 0: no error
    std::uint16_t line;
};

inline constexpr unsigned ERR_NUM_SLOTS = 16;

/**
 * A thread's error queue: a ring of 16 slots. `top` is the newest entry; `bottom` is the slot just
 * before the oldest and never holds a live error, so at most 15 errors are kept.
 */
struct err_state {
    err_entry entries[ERR_NUM_SLOTS];
    unsigned top;
    unsigned bottom;
};

/** Records one failure on the calling thread's queue; the second argument is ignored. */
void err_push_error(int library, int unused, int reason_number, const char* file, unsigned line);

/** Attaches `text` (system allocator; ownership passes) to the newest error, or frees it. */
void err_attach_text(char* text);

/** Formats the text with the system allocator and attaches it to the newest error. */
void err_attach_formatted_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

/** The packed code of the oldest error, 0 when the queue is empty. */
std::uint32_t err_peek_oldest_code();

/** The packed code of the newest error, 0 when the queue is empty. */
std::uint32_t err_peek_newest_code();

/** Empties the calling thread's queue. */
void err_clear_queue();

/** Releases a thread's state (thread slot 0's destructor); NULL is ignored. */
void err_state_free(void* state);

/** The calling thread's state, created on first use; NULL when it cannot be created. */
err_state* err_get_state();

}  // namespace qel::lc

// The reporting file: its path below the project root, set per source by the build.
#ifdef QEL_LC_SOURCE_PATH
#define QEL_LC_FILE QEL_LC_SOURCE_PATH
#else
#define QEL_LC_FILE __FILE__
#endif

/** Pushes `reason_number` of `library` with this source position. */
#define QEL_LC_PUT_ERROR(library, reason_number) \
    ::qel::lc::err_push_error((library), 0, (reason_number), QEL_LC_FILE, __LINE__)
