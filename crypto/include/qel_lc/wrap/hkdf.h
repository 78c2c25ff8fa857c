#pragma once

// The wrapper's key derivation for the TLS key schedules: HKDF pseudorandom keys, extracted or
// with the extraction deferred to one library call, and the TLS 1.2 PRF over a secret that one
// derivation consumes; and the random fill every handshake needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qel_lc/wrap/digest.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

/** An HKDF pseudorandom key with its digest algorithm: extracted, or salt and input keying material. */
class Prk final {
public:
    Prk(Prk&&) noexcept;
    Prk& operator=(Prk&&) noexcept;
    Prk(const Prk&) = delete;
    Prk& operator=(const Prk&) = delete;
    ~Prk();

    const DigestAlgorithm& algorithm() const noexcept { return *m_algorithm; }
    /** True when the extraction has not run yet. */
    bool is_deferred() const noexcept { return m_secret != nullptr; }

private:
    explicit Prk(const DigestAlgorithm& algorithm) noexcept : m_algorithm(&algorithm) {}

    friend Prk prk_from_bytes(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> prk);
    friend Prk prk_from_salt_and_secret(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> secret);
    friend tl::expected<void, Unspecified> prk_expand_fill(const Prk& prk, std::span<const std::uint8_t> info,
                                                           std::span<std::uint8_t> out);

    const DigestAlgorithm* m_algorithm;
    // Extracted mode.
    std::array<std::uint8_t, 64> m_prk{};
    std::size_t m_prk_len = 0;
    // Deferred mode: the input keying material is shared by copies of the key.
    std::shared_ptr<const WipedBytes> m_secret;
    WipedBytes m_salt;
};

/** An extracted key; more than 64 bytes is a broken invariant that ends the process. */
Prk prk_from_bytes(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> prk);
/** A key whose extraction runs inside the library, together with each expansion. */
Prk prk_from_salt_and_secret(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> salt,
                             std::span<const std::uint8_t> secret);
/** HKDF-Expand into `out`; `Unspecified` when the library refuses (more than 255 digest blocks). */
tl::expected<void, Unspecified> prk_expand_fill(const Prk& prk, std::span<const std::uint8_t> info,
                                                std::span<std::uint8_t> out);

/** A TLS 1.2 PRF secret; one derivation consumes it. */
struct TlsPrfSecret {
    const DigestAlgorithm* algorithm;
    WipedBytes secret;
};

/** The output of a TLS 1.2 PRF derivation. */
struct TlsPrfOutput {
    const DigestAlgorithm* algorithm;
    WipedBytes bytes;
};

TlsPrfSecret tls_prf_secret_new(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> secret);

/**
 * PRF(secret, label, seed) of `out_len` bytes. The secret is wiped and emptied in every case;
 * `Unspecified` for a length of 0 or a library failure.
 */
tl::expected<TlsPrfOutput, Unspecified> tls_prf_derive(TlsPrfSecret&& secret, std::string_view label,
                                                       std::span<const std::uint8_t> seed, std::size_t out_len);

/** Fills `out` from the calling thread's random generator, which ends the process rather than fail. */
tl::expected<void, Unspecified> random_fill(std::span<std::uint8_t> out);

}  // namespace qel::lc::wrap
