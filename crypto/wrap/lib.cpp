/*
 * Collects the wrapper's shared plumbing: one-time library initialization that the wrapper's entry
 * points call first, the text of key-rejection reasons, a byte buffer that cleanses what it drops,
 * and fatal exits that print a message and abort.
 */
#include "qel_lc/wrap/lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/mem/mem.h"
#include "crypto/thread/thread.h"

namespace qel::lc::wrap {

std::string_view KeyRejection::text() const noexcept {
    switch (m_reason) {
    case KeyRejectionReason::InvalidEncoding: return "InvalidEncoding";
    case KeyRejectionReason::WrongAlgorithm: return "WrongAlgorithm";
    case KeyRejectionReason::UnexpectedError: return "UnexpectedError";
    case KeyRejectionReason::InconsistentComponents: return "InconsistentComponents";
    case KeyRejectionReason::TooSmall: return "TooSmall";
    case KeyRejectionReason::TooLarge: return "TooLarge";
    case KeyRejectionReason::Unspecified: return "Unspecified";
    }
    // Reached only for a value outside the listed reasons.
    return "Unspecified";
}

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
        // The bytes being replaced are cleansed before the move, so their content does not linger
        // in freed memory.
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

// Only the dropped tail is cleansed: with 10 bytes, truncate(4) cleanses bytes 4 to 9 and keeps 0
// to 3, while a length of 10 or more changes nothing.
void WipedBytes::truncate(std::size_t length) noexcept {
    if (length >= m_bytes.size()) return;
    mem_cleanse(m_bytes.data() + length, m_bytes.size() - length);
    m_bytes.resize(length);
}

void WipedBytes::wipe() noexcept {
    mem_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

namespace {

once_guard g_init_once = QEL_LC_ONCE_INIT;
std::atomic<int> g_init_runs{0};

void run_library_init() {
    // Counts runs so wrapper_init_runs can report how often initialization actually happened.
    g_init_runs.fetch_add(1);
    library_init_noop();
}

}  // namespace

void wrapper_init() { crypto_run_once(&g_init_once, run_library_init); }

int wrapper_init_runs() { return g_init_runs.load(); }

tl::expected<void, std::string_view> fips_mode_status() {
    wrapper_init();
    if (fips_mode_query() == 1) return {};
    return tl::make_unexpected(std::string_view("FIPS mode not enabled!"));
}

void fatal(std::string_view text) noexcept {
    // %.*s prints exactly the view's length, since a string_view need not end in a NUL; the flush
    // gets the text out before abort, which does not flush streams.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

void fatal(std::string_view text, long identifier) noexcept {
    std::fprintf(stderr, "%.*s%ld\n", static_cast<int>(text.size()), text.data(), identifier);
    std::fflush(stderr);
    std::abort();
}

void fatal(std::string_view text, std::string_view cause) noexcept {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(text.size()), text.data(), static_cast<int>(cause.size()),
                 cause.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace qel::lc::wrap
