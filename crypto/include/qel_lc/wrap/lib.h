#pragma once

// The frame of the wrapper through which the TLS provider uses the library: its one-time
// initialisation, its two error values and the FIPS query. The wrapper never reads the library's
// error queue; every failure becomes `Unspecified` or a `KeyRejection`.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qel::lc::wrap {

/** An operation failed; no detail is given. */
struct Unspecified final {
    std::string_view text() const noexcept { return "Unspecified"; }
    friend bool operator==(const Unspecified&, const Unspecified&) noexcept = default;
    friend std::ostream& operator<<(std::ostream& os, const Unspecified& e) { return os << e.text(); }
};

/** Why a key or public value was refused. */
enum class KeyRejectionReason {
    InvalidEncoding,         // the bytes do not parse as the expected structure
    WrongAlgorithm,          // they parse, but as another key type or curve
    UnexpectedError,         // a library step that should not fail did
    InconsistentComponents,  // the key fails the library's key check
    TooSmall,
    TooLarge,
    Unspecified,  // any other refusal
};

/** A key or public value was refused while being parsed or built. */
class KeyRejection final {
public:
    explicit KeyRejection(KeyRejectionReason reason) noexcept : m_reason(reason) {}

    KeyRejectionReason reason() const noexcept { return m_reason; }
    /** The reason's text, which is also the display text. */
    std::string_view text() const noexcept;

    friend bool operator==(const KeyRejection&, const KeyRejection&) noexcept = default;
    friend std::ostream& operator<<(std::ostream& os, const KeyRejection& e) { return os << e.text(); }

private:
    KeyRejectionReason m_reason;
};

/** Bytes that are wiped when released. */
class WipedBytes final {
public:
    WipedBytes() = default;
    explicit WipedBytes(std::span<const std::uint8_t> data) : m_bytes(data.begin(), data.end()) {}
    /** `size` zero bytes. */
    explicit WipedBytes(std::size_t size) : m_bytes(size, 0) {}
    WipedBytes(WipedBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    WipedBytes& operator=(WipedBytes&& other) noexcept;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { wipe(); }

    std::span<const std::uint8_t> bytes() const noexcept { return m_bytes; }
    std::span<std::uint8_t> mutable_bytes() noexcept { return m_bytes; }
    /** Keeps the first `length` bytes; the ones cut off are wiped first. */
    void truncate(std::size_t length) noexcept;
    /** Overwrites the bytes with zeroes and empties the value. */
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> m_bytes;
};

/** Runs the library's initialisation exactly once per process. */
void wrapper_init();

/** Success when the library runs in FIPS mode, else the error "FIPS mode not enabled!". */
tl::expected<void, std::string_view> fips_mode_status();

/** Texts of the fatal errors that mark broken invariants of the wrapper. */
namespace fatal_text {
inline constexpr std::string_view INFALLIBLE = "infallible QEL-LC function";
inline constexpr std::string_view NON_NULL_PKEY = "non-null QEL-LC EVP_PKEY pointer";
inline constexpr std::string_view DIGEST_NOT_FOUND = "Digest algorithm not found: ";
inline constexpr std::string_view HMAC_CLONE = "Unable to clone LcHmacCtx";
inline constexpr std::string_view DIGEST_CLONE = "Unable to clone DigestContext";
inline constexpr std::string_view DIGEST_CLONE_CAUSE = "EVP_MD_CTX_copy failed";
inline constexpr std::string_view PRK_TOO_LONG = "Prk length limit exceeded.";
inline constexpr std::string_view UNREACHABLE_AGREEMENT = "Unreachable agreement algorithm nid: ";
}  // namespace fatal_text

/** Ends the process after a broken invariant, printing `text` on standard error. */
[[noreturn]] void fatal(std::string_view text) noexcept;

/** As `fatal`, with the identifier that broke it appended ("Digest algorithm not found: 673"). */
[[noreturn]] void fatal(std::string_view text, long identifier) noexcept;

/** As `fatal`, with the failed step as the cause ("Unable to clone DigestContext: EVP_MD_CTX_copy failed"). */
[[noreturn]] void fatal(std::string_view text, std::string_view cause) noexcept;

/** How many times the wrapper's initialisation ran in this process: 1 after any wrapper call. */
int wrapper_init_runs();

}  // namespace qel::lc::wrap
