// ECDSA signing with hedged nonces and verification, on scalars modulo the group order.

#include "crypto/fipsmodule/ecdsa/ecdsa.h"

#include <cstring>

#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// A nonce draw fails only with a broken generator; r = 0 or s = 0 happens with probability about
// 2/n per attempt, so 33 attempts that all hit it mean something else is wrong.
constexpr int kMaxSignAttempts = 33;

std::size_t order_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

}  // namespace

void ecdsa_digest_to_scalar(const EC_GROUP* group, ec_scalar* out, const std::uint8_t* digest, std::size_t digest_len) {
    const std::size_t width = order_width(group);
    const auto order_bits = static_cast<std::size_t>(ec_group_order_bits(group));
    std::size_t num_bytes = (order_bits + 7) / 8;
    if (digest_len < num_bytes) num_bytes = digest_len;
    bn_words_from_big_endian(out->words, width, digest, num_bytes);
    // Keep the leftmost order_bits bits of the digest.
    if (8 * num_bytes > order_bits) {
        bn_words_shift_right(out->words, out->words, static_cast<unsigned>(8 - (order_bits & 7)), width);
    }
    // The value is below 2^order_bits <= 2n: one conditional subtraction reduces it.
    bn_word tmp[EC_MAX_WORDS];
    bn_reduce_once_in_place(out->words, 0, group->order.N.d, tmp, width);
}

ecdsa_sig* ecdsa_sign_with_nonce(const EC_GROUP* group, int* retry, const ec_scalar* priv_key, const ec_scalar* k,
                                 const std::uint8_t* digest, std::size_t digest_len) {
    *retry = 0;
    if (ec_group_order_bits(group) < 160) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::INVALID_GROUP_ORDER);
        return nullptr;
    }

    ec_jacobian_point big_r;
    ec_scalar r;
    if (!ec_point_mul_scalar_base(group, &big_r, k) || !ec_get_x_coordinate_as_scalar(group, &r, &big_r)) {
        return nullptr;
    }
    // r is part of the signature: public from here on.
    QEL_LC_CT_UNPOISON(&r, sizeof(r));
    if (ec_scalar_is_zero(group, &r)) {
        *retry = 1;
        return nullptr;
    }

    // s = (m + r*d) / k. The Montgomery inverse of the plain k is k^-1 * R^2; taking it out of the
    // Montgomery domain leaves k^-1 * R, whose Montgomery product with m + r*d drops the R.
    ec_scalar s, m, k_inv;
    ec_scalar_to_montgomery(group, &s, &r);
    ec_scalar_mul_montgomery(group, &s, priv_key, &s);
    ecdsa_digest_to_scalar(group, &m, digest, digest_len);
    ec_scalar_add(group, &s, &s, &m);
    ec_scalar_inv0_montgomery(group, &k_inv, k);
    ec_scalar_from_montgomery(group, &k_inv, &k_inv);
    ec_scalar_mul_montgomery(group, &s, &s, &k_inv);
    mem_cleanse(&k_inv, sizeof(k_inv));
    QEL_LC_CT_UNPOISON(&s, sizeof(s));
    if (ec_scalar_is_zero(group, &s)) {
        *retry = 1;
        return nullptr;
    }

    ecdsa_sig* sig = ecdsa_sig_new();
    if (sig == nullptr || !bn_from_words(sig->r, r.words, order_width(group)) ||
        !bn_from_words(sig->s, s.words, order_width(group))) {
        ecdsa_sig_free(sig);
        return nullptr;
    }
    return sig;
}

ecdsa_sig* ecdsa_sign_digest(const std::uint8_t* digest, std::size_t digest_len, const EC_KEY* key) {
    if (key->method->sign_record != nullptr) return key->method->sign_record(digest, digest_len, key);

    const EC_GROUP* group = ec_key_get0_group(key);
    if (group == nullptr || key->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::MISSING_KEY_PART);
        return nullptr;
    }
    const ec_scalar* priv_key = &key->priv_key->scalar;

    // Hedge the nonce: the generator's draws are mixed with a hash of the private key and the
    // digest, so a weak generator alone does not give away the key.
    std::uint8_t additional_data[SHA512_DIGEST_LENGTH];
    sha512_state sha;
    sha512_init(&sha);
    sha512_update(&sha, priv_key->words, order_width(group) * sizeof(bn_word));
    sha512_update(&sha, digest, digest_len);
    sha512_final_impl(additional_data, &sha);
    mem_cleanse(&sha, sizeof(sha));

    ecdsa_sig* result = nullptr;
    ec_scalar k;
    for (int attempt = 0;; attempt++) {
        if (attempt == kMaxSignAttempts) {
            QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::TOO_MANY_ITERATIONS);
            break;
        }
        if (!ec_random_nonzero_scalar(group, &k, additional_data)) break;
        int retry = 0;
        result = ecdsa_sign_with_nonce(group, &retry, priv_key, &k, digest, digest_len);
        if (result != nullptr || !retry) break;
    }
    mem_cleanse(&k, sizeof(k));
    mem_cleanse(additional_data, sizeof(additional_data));
    return result;
}

int ecdsa_sign_der(const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* sig, unsigned* sig_len,
                   const EC_KEY* key) {
    if (key->method->sign != nullptr) return key->method->sign(digest, digest_len, sig, sig_len, key);

    ecdsa_sig* s = ecdsa_sign_digest(digest, digest_len, key);
    if (s == nullptr) {
        *sig_len = 0;
        return 0;
    }
    CBB cbb;
    std::size_t len = 0;
    int ok = cbb_init_fixed_buffer(&cbb, sig, ecdsa_max_der_signature_len(key)) && ecdsa_sig_marshal_der(&cbb, s) &&
             cbb_finish_buffer(&cbb, nullptr, &len);
    if (!ok) {
        CBB_cleanup(&cbb);
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::ENCODE_ERROR);
        len = 0;
    }
    *sig_len = static_cast<unsigned>(len);
    ecdsa_sig_free(s);
    return ok;
}

int ecdsa_verify_digest(const std::uint8_t* digest, std::size_t digest_len, const ecdsa_sig* sig, const EC_KEY* key) {
    const EC_GROUP* group = ec_key_get0_group(key);
    const ec_point* pub_key = ec_key_get0_public_key(key);
    if (group == nullptr || pub_key == nullptr || sig == nullptr) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::MISSING_PARAMETERS);
        return 0;
    }

    ec_scalar r, s, s_inv_mont, m, u1, u2;
    if (BN_is_zero(sig->r) || !ec_bignum_to_scalar(group, &r, sig->r) || BN_is_zero(sig->s) ||
        !ec_bignum_to_scalar(group, &s, sig->s)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE);
        return 0;
    }
    // Everything here is public: the variable-time inverse and multiplication are safe.
    if (!ec_scalar_to_montgomery_inv_vartime(group, &s_inv_mont, &s)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::NOT_CANONICAL);
        return 0;
    }
    ecdsa_digest_to_scalar(group, &m, digest, digest_len);
    ec_scalar_mul_montgomery(group, &u1, &m, &s_inv_mont);
    ec_scalar_mul_montgomery(group, &u2, &r, &s_inv_mont);

    ec_point point{};
    point.group = const_cast<EC_GROUP*>(group);
    if (!ec_point_mul_scalar_public(group, &point, &u1, pub_key, &u2)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::PUBLIC_MULTIPLICATION_FAILED);
        return 0;
    }
    if (!ec_cmp_x_coordinate(group, &point.raw, &r)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::MISMATCHED_SIGNATURE);
        return 0;
    }
    return 1;
}

int ecdsa_verify_der(const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig, std::size_t sig_len,
                     const EC_KEY* key) {
    ecdsa_sig* s = ecdsa_sig_from_der_bytes(sig, sig_len);
    if (s == nullptr) return 0;
    // Accept only the one DER encoding of (r, s): anything the reader tolerates beyond that would
    // make signatures malleable.
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    int ok = 0;
    if (!ecdsa_sig_to_der_bytes(&der, &der_len, s) || der_len != sig_len || std::memcmp(der, sig, sig_len) != 0) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::NOT_CANONICAL);
    } else {
        ok = ecdsa_verify_digest(digest, digest_len, s, key);
    }
    OPENSSL_free(der);
    ecdsa_sig_free(s);
    return ok;
}

}  // namespace qel::lc
