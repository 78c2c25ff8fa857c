/*
 * Derives TLS PRF output by zeroing the buffer and then XORing one or two HMAC-based P_hash
 * streams into it. The combined MD5-SHA1 descriptor runs MD5 and SHA-1 over two halves of the
 * secret, and any other digest runs over the whole secret. tls1_P_hash keys one HMAC context on
 * the secret and copies it for every step, so the key is set up once, and it feeds label, seed1
 * and seed2 as one concatenated seed. Because P_hash XORs rather than writes, out must be zeroed
 * before the first call.
 */
#include "crypto/fipsmodule/tls/kdf.h"

#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/hmac.h"

namespace qel::lc {

int tls1_P_hash(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* secret,
                std::size_t secret_length, const char* label, std::size_t label_length, const std::uint8_t* seed1,
                std::size_t seed1_length, const std::uint8_t* seed2, std::size_t seed2_length) {
    const std::size_t chunk = EVP_MD_size(digest);
    // base holds the keyed HMAC and work holds each step's MAC. saved is a copy of work taken
    // after A(i) has been fed, so it can finish as A(i+1).
    HMAC_CTX base, work, saved;
    hmac_ctx_zero(&base);
    hmac_ctx_zero(&work);
    hmac_ctx_zero(&saved);
    std::uint8_t a[EVP_MAX_MD_SIZE];
    std::uint8_t block[EVP_MAX_MD_SIZE];
    const auto* label_bytes = reinterpret_cast<const std::uint8_t*>(label);
    auto feed_seed = [&](HMAC_CTX* ctx) {
        return HMAC_Update(ctx, label_bytes, label_length) && HMAC_Update(ctx, seed1, seed1_length) &&
               HMAC_Update(ctx, seed2, seed2_length);
    };

    // RFC 5246, 5: A(0) = seed, A(i) = HMAC_hash(secret, A(i-1)),
    // P_hash = HMAC_hash(secret, A(1) + seed) + HMAC_hash(secret, A(2) + seed) + ...
    unsigned a_length = 0;
    // Computes A(1) = HMAC(secret, label + seed1 + seed2) into a.
    int ok = HMAC_Init_ex(&base, secret, secret_length, digest, nullptr) && hmac_ctx_copy(&work, &base) &&
             feed_seed(&work) && HMAC_Final(&work, a, &a_length);
    while (ok) {
        ok = hmac_ctx_copy(&work, &base) && HMAC_Update(&work, a, a_length);
        if (!ok) break;
        // The MAC of A(i) so far, kept aside, finishes into A(i+1) without hashing A(i) again.
        if (out_length > chunk) ok = hmac_ctx_copy(&saved, &work);
        unsigned length = 0;
        // Starting with ok keeps a failed copy into saved from being hidden by the calls that
        // follow.
        ok = ok && feed_seed(&work) && HMAC_Final(&work, block, &length);
        if (!ok) break;
        QEL_LC_ASSERT(length == chunk);
        // The last block may be partial: 48 bytes with SHA-256 take 32 bytes and then 16.
        const std::size_t todo = out_length < chunk ? out_length : chunk;
        // XOR rather than copy, so that the MD5 and SHA-1 streams combine in one buffer.
        for (std::size_t i = 0; i < todo; ++i) out[i] ^= block[i];
        out += todo;
        out_length -= todo;
        if (out_length == 0) break;
        // saved already holds the MAC over A(i), so finishing it gives A(i+1) for the next block.
        ok = HMAC_Final(&saved, a, &a_length);
    }
    // Every exit from the loop, including each failure, reaches this cleansing.
    mem_cleanse(a, sizeof(a));
    mem_cleanse(block, sizeof(block));
    hmac_ctx_cleanse(&base);
    hmac_ctx_cleanse(&work);
    hmac_ctx_cleanse(&saved);
    return ok ? 1 : 0;
}

int tls_prf(const EVP_MD* digest, std::uint8_t* out, std::size_t out_length, const std::uint8_t* secret,
            std::size_t secret_length, const char* label, std::size_t label_length, const std::uint8_t* seed1,
            std::size_t seed1_length, const std::uint8_t* seed2, std::size_t seed2_length) {
    // A zero length returns success before out is touched.
    if (out_length == 0) return 1;
    std::memset(out, 0, out_length);
    if (digest == evp_md5_sha1()) {
        // RFC 2246, 5: S1 and S2 are the two halves of the secret; with an odd length they share
        // the middle byte.
        const std::size_t half = secret_length - secret_length / 2;
        if (!tls1_P_hash(out, out_length, evp_md5(), secret, half, label, label_length, seed1, seed1_length, seed2,
                         seed2_length)) {
            return 0;
        }
        return tls1_P_hash(out, out_length, evp_sha1(), secret + secret_length / 2, half, label, label_length, seed1,
                           seed1_length, seed2, seed2_length);
    }
    return tls1_P_hash(out, out_length, digest, secret, secret_length, label, label_length, seed1, seed1_length, seed2,
                       seed2_length);
}

}  // namespace qel::lc
