/*
 * Implements HKDF over HMAC: extraction turns a secret and optional salt into a pseudorandom key,
 * expansion stretches a key and info into output of any length up to 255 blocks, and hkdf chains
 * the two through a stack buffer. All three entry points refuse extendable-output digests first.
 * On any HMAC failure the partial output and intermediate buffers are wiped before an HKDF error
 * is pushed, and the HMAC context is cleansed on every path.
 */
#include "crypto/fipsmodule/hkdf/hkdf.h"

#include <cstring>

#include "crypto/internal.h"
#include "qel_lc/hmac.h"

namespace qel::lc {

namespace {

// Returns true, after pushing XOF_DIGEST, only when the digest has the XOF flag; callers then
// return 0.
bool refuse_xof(const EVP_MD* digest) {
    if ((evp_md_flags(digest) & EVP_MD_FLAG_XOF) == 0) return false;
    QEL_LC_PUT_ERROR(lib::HKDF, hkdf_reason::XOF_DIGEST);
    return true;
}

}  // namespace

int HKDF_extract(std::uint8_t* out_key, std::size_t* out_length, const EVP_MD* digest, const std::uint8_t* secret,
                 std::size_t secret_length, const std::uint8_t* salt, std::size_t salt_length) {
    if (refuse_xof(digest)) return 0;
    // RFC 5869, 2.2: PRK = HMAC-Hash(salt, IKM); a missing salt is HashLen zeros, which HMAC's
    // zero padding of the empty key gives as well.
    if (salt == nullptr) salt_length = 0;
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    unsigned length = 0;
    // A null out_key short-circuits the chain, so the call fails without touching HMAC.
    const int ok = out_key != nullptr && HMAC_Init_ex(&ctx, salt, salt_length, digest, nullptr) &&
                   HMAC_Update(&ctx, secret, secret_length) && HMAC_Final(&ctx, out_key, &length);
    hmac_ctx_cleanse(&ctx);
    if (!ok) {
        if (out_key != nullptr) mem_cleanse(out_key, EVP_MD_size(digest));
        QEL_LC_PUT_ERROR(lib::HKDF, lib::HMAC);
        return 0;
    }
    *out_length = length;
    // A non-XOF digest's HMAC output is always one digest length long.
    QEL_LC_ASSERT(*out_length == EVP_MD_size(digest));
    return 1;
}

int hkdf_expand(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* prk,
                std::size_t prk_length, const std::uint8_t* info, std::size_t info_length) {
    if (refuse_xof(digest)) return 0;
    const std::size_t digest_length = EVP_MD_size(digest);
    // RFC 5869, 2.3: L <= 255 * HashLen.
    if (out_length + digest_length < out_length) {
        QEL_LC_PUT_ERROR(lib::HKDF, hkdf_reason::OUTPUT_TOO_LARGE);
        return 0;
    }
    // Rounds up to whole blocks: with SHA-256 (32 bytes) and out_length 42, n is 2; 8160 gives 255
    // blocks, while 8161 gives 256 and is refused.
    const std::size_t n = (out_length + digest_length - 1) / digest_length;
    if (n >= 256) {
        QEL_LC_PUT_ERROR(lib::HKDF, hkdf_reason::OUTPUT_TOO_LARGE);
        return 0;
    }

    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    std::uint8_t previous[EVP_MAX_MD_SIZE];
    // The key is set once; later blocks re-initialise with a null key, which reuses it.
    int ok = HMAC_Init_ex(&ctx, prk, prk_length, digest, nullptr);
    std::size_t done = 0;
    for (std::size_t i = 0; ok && i < n; ++i) {
        const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
        unsigned length = 0;
        // Each block T(i) is HMAC over T(i-1), info and a one-byte counter starting at 1; the
        // first block has no previous block, so zero bytes of previous are fed.
        ok = (i == 0 || HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr)) &&
             HMAC_Update(&ctx, previous, i == 0 ? 0 : digest_length) && HMAC_Update(&ctx, info, info_length) &&
             HMAC_Update(&ctx, &counter, 1) && HMAC_Final(&ctx, previous, &length) && length == digest_length;
        if (ok) {
            // Only the last block may be partial: for out_length 42 with SHA-256 the copies are 32
            // and then 10 bytes.
            const std::size_t todo = out_length - done < digest_length ? out_length - done : digest_length;
            std::memcpy(out + done, previous, todo);
            done += todo;
        }
    }
    mem_cleanse(previous, sizeof(previous));
    hmac_ctx_cleanse(&ctx);
    if (!ok) {
        // The whole output is wiped on failure, including blocks already written.
        mem_cleanse(out, out_length);
        QEL_LC_PUT_ERROR(lib::HKDF, lib::HMAC);
        return 0;
    }
    return 1;
}

int hkdf(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* secret,
         std::size_t secret_length, const std::uint8_t* salt, std::size_t salt_length, const std::uint8_t* info,
         std::size_t info_length) {
    if (refuse_xof(digest)) return 0;
    std::uint8_t prk[EVP_MAX_MD_SIZE];
    std::size_t prk_length = 0;
    // The extracted key is passed to expansion with its actual length, and the stack copy is wiped
    // on both success and failure.
    const int ok = HKDF_extract(prk, &prk_length, digest, secret, secret_length, salt, salt_length) &&
                   hkdf_expand(out, out_length, digest, prk, prk_length, info, info_length);
    mem_cleanse(prk, sizeof(prk));
    return ok;
}

}  // namespace qel::lc
