#pragma once

// The wrapper's digests: the algorithm records the TLS provider names (SHA-1, SHA-256, SHA-384,
// SHA-512), one-shot hashing, and a digest context that counts what it has hashed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_lc/digest.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

/** One digest algorithm; the records are static and compared by address. */
struct DigestAlgorithm {
    std::uint8_t* (*one_shot)(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
    std::size_t output_len;
    std::size_t chaining_len;
    std::size_t block_len;
    std::uint64_t max_input_len;  // bytes
    int id;
    std::string_view display_name;
};

/** For the certificate fingerprints the TLS library keeps; no signature or key derivation here uses it. */
extern const DigestAlgorithm SHA1;    // identifier 1
extern const DigestAlgorithm SHA256;  // identifier 2
extern const DigestAlgorithm SHA384;  // identifier 3
extern const DigestAlgorithm SHA512;  // identifier 4

/** The library descriptor the algorithm's identifier selects; ends the process when there is none. */
const EVP_MD* digest_descriptor(const DigestAlgorithm& algorithm);

/** A digest value: the first `algorithm->output_len` bytes of `value` are meaningful. */
struct Digest {
    std::array<std::uint8_t, 64> value{};
    const DigestAlgorithm* algorithm = nullptr;

    std::span<const std::uint8_t> as_ref() const { return {value.data(), algorithm->output_len}; }
};

/** An incremental digest. Move-only; releasing it cleans the library context up. */
class DigestContext final {
public:
    DigestContext(DigestContext&& other) noexcept;
    DigestContext& operator=(DigestContext&& other) noexcept;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext();

    const DigestAlgorithm& algorithm() const noexcept { return *m_algorithm; }
    std::uint64_t bytes_hashed() const noexcept { return m_count; }
    /** Set once the count has reached the algorithm's maximum input length. */
    bool at_max_input() const noexcept { return m_max_reached; }

    /** Test hook: pretends `count` bytes have been hashed, to reach the limits without hashing them. */
    void set_bytes_hashed_for_testing(std::uint64_t count) noexcept { m_count = count; }

private:
    explicit DigestContext(const DigestAlgorithm& algorithm) noexcept;

    friend DigestContext digest_context_new(const DigestAlgorithm& algorithm);
    friend tl::expected<void, Unspecified> digest_context_update(DigestContext& ctx,
                                                                 std::span<const std::uint8_t> data);
    friend Digest digest_context_finish(DigestContext&& ctx);
    friend DigestContext digest_context_clone(const DigestContext& ctx);

    const DigestAlgorithm* m_algorithm;
    EVP_MD_CTX m_ctx;
    std::uint64_t m_count = 0;
    bool m_max_reached = false;
};

/** A new context; a library failure here is impossible and ends the process. */
DigestContext digest_context_new(const DigestAlgorithm& algorithm);
/** `Unspecified` when the running total would overflow or pass the maximum input length (nothing changes). */
tl::expected<void, Unspecified> digest_context_update(DigestContext& ctx, std::span<const std::uint8_t> data);
/** Consumes the context. */
Digest digest_context_finish(DigestContext&& ctx);
DigestContext digest_context_clone(const DigestContext& ctx);
Digest digest_oneshot(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data);

}  // namespace qel::lc::wrap
