// X25519 and Ed25519 above the Curve25519 kernels. Scalars and points cross into the kernels as
// little-endian 64-bit limbs; on x86-64 that is the byte order of the encodings, so a copy suffices.

#include "crypto/fipsmodule/curve25519/curve25519.h"

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/internal.h"
#include "qel_lc/asm.h"
#include "qel_lc/bn.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

/**
 * Every argument check of these operations reports one code: the common library with reason 14
 * (a reason below 64 names a library, here the common library itself).
 */
constexpr int ARGUMENT_REJECTED = lib::COMMON;

bool use_adx() { return cpu::has(cpu::feature::bmi2, cpu::feature::adx); }

void clamp(std::uint8_t scalar[32]) {
    scalar[0] &= 0xf8;
    scalar[31] &= 0x7f;
    scalar[31] |= 0x40;
}

void to_limbs(std::uint64_t out[4], const std::uint8_t in[32]) { std::memcpy(out, in, 32); }
void from_limbs(std::uint8_t out[32], const std::uint64_t in[4]) { std::memcpy(out, in, 32); }

/** in (64 bytes, little-endian) mod L. */
void reduce_512(std::uint64_t out[4], const std::uint8_t in[64]) {
    std::uint64_t words[8];
    std::memcpy(words, in, 64);
    n25519_reduce_512(out, 8, words);
    mem_cleanse(words, sizeof(words));
}

void scalarmul_base(std::uint64_t point[8], const std::uint64_t scalar[4]) {
    if (use_adx()) {
        ed25519_scalarmul_base_adx(point, scalar);
    } else {
        ed25519_scalarmul_base_plain(point, scalar);
    }
}

enum class ed25519_mode { pure, prehash };

// The dom2 prefix of RFC 8032: "SigEd25519 no Ed25519 collisions", the phflag, the context length and
// the context. Pure Ed25519 has none.
constexpr char DOM2_TAG[] = "SigEd25519 no Ed25519 collisions";
constexpr std::size_t DOM2_TAG_LEN = sizeof(DOM2_TAG) - 1;
constexpr std::size_t DOM2_MAX_LEN = DOM2_TAG_LEN + 2 + ED25519_MAX_CONTEXT_LEN;

struct dom2_prefix {
    std::uint8_t bytes[DOM2_MAX_LEN];
    std::size_t len = 0;
};

/** The pre-hash length test that comes before every other step. */
int check_message_length(ed25519_mode mode, std::size_t message_len) {
    if (mode == ed25519_mode::prehash && message_len != ED25519PH_DIGEST_LEN) {
        QEL_LC_PUT_ERROR(lib::COMMON, ARGUMENT_REJECTED);
        return 0;
    }
    return 1;
}

/** The mode checks on the context and the prefix they allow. */
int build_prefix(dom2_prefix* out, ed25519_mode mode, const std::uint8_t* context, std::size_t context_len) {
    if (mode == ed25519_mode::pure) {
        if (context_len != 0) {
            QEL_LC_PUT_ERROR(lib::COMMON, ARGUMENT_REJECTED);
            return 0;
        }
        out->len = 0;
        return 1;
    }
    if (context_len != 0 && context == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        QEL_LC_PUT_ERROR(lib::COMMON, ARGUMENT_REJECTED);
        return 0;
    }
    if (context_len > ED25519_MAX_CONTEXT_LEN) {
        QEL_LC_PUT_ERROR(lib::COMMON, ARGUMENT_REJECTED);
        return 0;
    }
    std::memcpy(out->bytes, DOM2_TAG, DOM2_TAG_LEN);
    out->bytes[DOM2_TAG_LEN] = 1;  // phflag
    out->bytes[DOM2_TAG_LEN + 1] = static_cast<std::uint8_t>(context_len);
    if (context_len != 0) std::memcpy(out->bytes + DOM2_TAG_LEN + 2, context, context_len);
    out->len = DOM2_TAG_LEN + 2 + context_len;
    return 1;
}

/**
 * The signature core: r = r_hash mod L, R = [r]B, k = H(prefix, R, A, M) mod L, S = k*s + r mod L.
 * `s` is the clamped secret scalar, `public_key` the encoding of [s]B.
 */
void ed25519_sign_internal(std::uint8_t out_sig[64], const std::uint8_t r_hash[64], const std::uint8_t s[32],
                           const std::uint8_t public_key[32], const dom2_prefix& prefix, const std::uint8_t* message,
                           std::size_t message_len) {
    std::uint64_t r[4], point[8];
    reduce_512(r, r_hash);
    scalarmul_base(point, r);
    ed25519_encode_point(out_sig, point);

    std::uint8_t k_hash[64];
    ed25519_sha512(k_hash, prefix.bytes, prefix.len, out_sig, 32, public_key, 32, message, message_len);
    std::uint64_t k[4], s_limbs[4], sum[4];
    reduce_512(k, k_hash);
    to_limbs(s_limbs, s);
    if (use_adx()) {
        n25519_madd_adx(sum, k, s_limbs, r);
    } else {
        n25519_madd_plain(sum, k, s_limbs, r);
    }
    from_limbs(out_sig + 32, sum);

    mem_cleanse(k_hash, sizeof(k_hash));
    mem_cleanse(r, sizeof(r));
    mem_cleanse(k, sizeof(k));
    mem_cleanse(s_limbs, sizeof(s_limbs));
    mem_cleanse(point, sizeof(point));
}

int ed25519_sign_common(std::uint8_t out_sig[64], const std::uint8_t* message, std::size_t message_len,
                        const std::uint8_t private_key[64], ed25519_mode mode, const std::uint8_t* context,
                        std::size_t context_len) {
    if (!check_message_length(mode, message_len)) return 0;

    std::uint8_t h[64];
    sha512_oneshot(private_key, ED25519_SEED_LEN, h);
    clamp(h);

    dom2_prefix prefix;
    if (!build_prefix(&prefix, mode, context, context_len)) {
        mem_cleanse(h, sizeof(h));
        return 0;
    }

    // The public half goes into k; one that does not belong to the seed would give two signatures
    // with the same r and different k, from which s follows. Only the derived one is used.
    std::uint8_t public_key[32];
    ed25519_public_from_scalar(public_key, h);
    if (constant_time_declassify_int(
            mem_ct_compare(public_key, private_key + ED25519_SEED_LEN, ED25519_PUBLIC_KEY_LEN)) != 0) {
        mem_cleanse(h, sizeof(h));
        QEL_LC_PUT_ERROR(lib::COMMON, ARGUMENT_REJECTED);
        return 0;
    }

    std::uint8_t r_hash[64];
    ed25519_sha512(r_hash, prefix.bytes, prefix.len, h + 32, 32, message, message_len, nullptr, 0);
    ed25519_sign_internal(out_sig, r_hash, h, public_key, prefix, message, message_len);

    mem_cleanse(h, sizeof(h));
    mem_cleanse(r_hash, sizeof(r_hash));
    return 1;
}

// L - 1 as four little-endian words, for the range test of S.
constexpr std::uint64_t L_MINUS_1[4] = {0x5812631a5cf5d3ec, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

/** S < L, on public data. */
bool scalar_in_range(const std::uint8_t s_bytes[32]) {
    std::uint64_t s[4];
    to_limbs(s, s_bytes);
    for (int i = 3; i >= 0; --i) {
        if (s[i] != L_MINUS_1[i]) return s[i] < L_MINUS_1[i];
    }
    return true;  // S = L - 1
}

/** [S]B = R + [k]A on encodings, checked as encode([k](-A) + [S]B) = R. */
int ed25519_verify_internal(const std::uint8_t signature[64], const std::uint8_t public_key[32],
                            const dom2_prefix& prefix, const std::uint8_t* message, std::size_t message_len) {
    const bool adx = use_adx();
    std::uint64_t a[8];
    if ((adx ? ed25519_decode_point_adx(a, public_key) : ed25519_decode_point_plain(a, public_key)) != 0) return 0;

    std::uint8_t k_hash[64];
    ed25519_sha512(k_hash, prefix.bytes, prefix.len, signature, 32, public_key, 32, message, message_len);
    std::uint64_t k[4], s[4], point[8];
    reduce_512(k, k_hash);
    to_limbs(s, signature + 32);
    fe25519_neg(a, a);
    if (adx) {
        ed25519_scalarmul_double_adx(point, k, a, s);
    } else {
        ed25519_scalarmul_double_plain(point, k, a, s);
    }
    std::uint8_t r_check[32];
    ed25519_encode_point(r_check, point);
    return mem_ct_compare(r_check, signature, 32) == 0 ? 1 : 0;
}

int ed25519_verify_common(const std::uint8_t* message, std::size_t message_len, const std::uint8_t signature[64],
                          const std::uint8_t public_key[32], ed25519_mode mode, const std::uint8_t* context,
                          std::size_t context_len) {
    if (!check_message_length(mode, message_len)) return 0;
    // S must be below L: its top three bits first, then the words against L - 1.
    if ((signature[63] & 0xe0) != 0 || !scalar_in_range(signature + 32)) return 0;
    dom2_prefix prefix;
    if (!build_prefix(&prefix, mode, context, context_len)) return 0;
    return ed25519_verify_internal(signature, public_key, prefix, message, message_len);
}

}  // namespace

void x25519_scalar_mult(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer[32]) {
    std::uint8_t scalar[32];
    std::memcpy(scalar, private_key, 32);
    clamp(scalar);
    if (use_adx()) {
        x25519_scalarmul_adx(out, scalar, peer);
    } else {
        x25519_scalarmul_plain(out, scalar, peer);
    }
    mem_cleanse(scalar, sizeof(scalar));
}

int x25519(std::uint8_t out[32], const std::uint8_t private_key[32], const std::uint8_t peer[32]) {
    static constexpr std::uint8_t ZERO[32] = {};
    x25519_scalar_mult(out, private_key, peer);
    // Whether the secret is all zero is public: the caller fails openly on it.
    return constant_time_declassify_int(mem_ct_compare(out, ZERO, sizeof(ZERO))) != 0 ? 1 : 0;
}

void x25519_public_from_private(std::uint8_t out[32], const std::uint8_t private_key[32]) {
    std::uint8_t scalar[32];
    std::memcpy(scalar, private_key, 32);
    clamp(scalar);
    if (use_adx()) {
        x25519_scalarmul_base_adx(out, scalar);
    } else {
        x25519_scalarmul_base_plain(out, scalar);
    }
    mem_cleanse(scalar, sizeof(scalar));
}

void x25519_keypair(std::uint8_t out_public[32], std::uint8_t out_private[32]) {
    rand_bytes(out_private, X25519_PRIVATE_KEY_LEN);
    out_private[0] |= 7;
    out_private[31] &= 0xbf;
    out_private[31] |= 0x80;
    x25519_public_from_private(out_public, out_private);
}

void ed25519_public_from_scalar(std::uint8_t out[32], const std::uint8_t scalar[32]) {
    std::uint64_t a[4], point[8];
    to_limbs(a, scalar);
    scalarmul_base(point, a);
    ed25519_encode_point(out, point);
    mem_cleanse(a, sizeof(a));
    mem_cleanse(point, sizeof(point));
}

void ed25519_keypair_from_seed(std::uint8_t out_public[32], std::uint8_t out_private[64], const std::uint8_t seed[32]) {
    std::uint8_t az[64];
    sha512_oneshot(seed, ED25519_SEED_LEN, az);
    clamp(az);
    ed25519_public_from_scalar(out_public, az);
    std::memmove(out_private, seed, ED25519_SEED_LEN);
    std::memcpy(out_private + ED25519_SEED_LEN, out_public, ED25519_PUBLIC_KEY_LEN);
    mem_cleanse(az, sizeof(az));
}

int ed25519_keypair(std::uint8_t out_public[32], std::uint8_t out_private[64]) {
    std::uint8_t seed[32];
    rand_bytes(seed, sizeof(seed));
    ed25519_keypair_from_seed(out_public, out_private, seed);
    mem_cleanse(seed, sizeof(seed));
    return 1;
}

int ed25519_sign(std::uint8_t out_sig[64], const std::uint8_t* message, std::size_t message_len,
                 const std::uint8_t private_key[64]) {
    return ed25519_sign_common(out_sig, message, message_len, private_key, ed25519_mode::pure, nullptr, 0);
}

int ed25519_verify(const std::uint8_t* message, std::size_t message_len, const std::uint8_t signature[64],
                   const std::uint8_t public_key[32]) {
    return ed25519_verify_common(message, message_len, signature, public_key, ed25519_mode::pure, nullptr, 0);
}

int ed25519ph_sign_digest(std::uint8_t out_sig[64], const std::uint8_t digest[64], const std::uint8_t private_key[64],
                          const std::uint8_t* context, std::size_t context_len) {
    return ed25519_sign_common(out_sig, digest, ED25519PH_DIGEST_LEN, private_key, ed25519_mode::prehash, context,
                               context_len);
}

int ed25519ph_verify_digest(const std::uint8_t digest[64], const std::uint8_t signature[64],
                            const std::uint8_t public_key[32], const std::uint8_t* context, std::size_t context_len) {
    return ed25519_verify_common(digest, ED25519PH_DIGEST_LEN, signature, public_key, ed25519_mode::prehash, context,
                                 context_len);
}

void ed25519_sha512(std::uint8_t out[64], const std::uint8_t* part1, std::size_t len1, const std::uint8_t* part2,
                    std::size_t len2, const std::uint8_t* part3, std::size_t len3, const std::uint8_t* part4,
                    std::size_t len4) {
    sha512_state sha;
    sha512_init(&sha);
    sha512_update(&sha, part1, len1);
    sha512_update(&sha, part2, len2);
    if (len3 != 0) sha512_update(&sha, part3, len3);
    if (len4 != 0) sha512_update(&sha, part4, len4);
    sha512_final_impl(out, &sha);
    mem_cleanse(&sha, sizeof(sha));
}

}  // namespace qel::lc
