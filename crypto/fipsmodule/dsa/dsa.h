#pragma once

// DSA: the key, its check, domain-parameter generation (the FIPS 186 probable-prime construction
// with the classic 160-bit iteration count), key generation, signing and verification, and the
// DER forms of Dss-Parms and of signatures. Signing keeps the nonce secret: it is drawn, raised and
// inverted only by constant-time code (the inverse by Fermat's little theorem modulo the prime q).

#include <cstddef>
#include <cstdint>

#include "crypto/ex_data/ex_data.h"
#include "crypto/thread/thread.h"
#include "qel_lc/bn.h"
#include "qel_lc/digest.h"

namespace qel::lc {

struct CBB;
struct CBS;

/** Reasons of library 10 (DSA). */
namespace dsa_reason {
inline constexpr int PASSED_ON_BN = 3;
inline constexpr int BAD_Q_VALUE = 100;
inline constexpr int MISSING_PARAMETERS = 101;
inline constexpr int MODULUS_TOO_LARGE = 102;
inline constexpr int DECODE_ERROR = 105;
inline constexpr int ENCODE_ERROR = 106;
inline constexpr int INVALID_PARAMETERS = 107;
inline constexpr int TOO_MANY_ITERATIONS = 108;
}  // namespace dsa_reason

/** The largest modulus any operation accepts, in bits. */
inline constexpr unsigned DSA_MAX_MODULUS_BITS = 10000;

struct DSA {
    bignum* p;
    bignum* q;
    bignum* g;
    bignum* pub_key;
    bignum* priv_key;
    rwlock lock;  // guards the two cached contexts
    bn_mont_ctx* mont_of_p;
    bn_mont_ctx* mont_of_q;
    refcount_t ref_count;
    CRYPTO_EX_DATA ex_data;
};

struct DSA_SIG {
    bignum* r;
    bignum* s;
};

DSA* dsa_key_new();
/** Drops one reference; the last one releases everything. NULL does nothing. */
void dsa_key_free(DSA* dsa);
int dsa_up_ref(DSA* dsa);

/** Replaces p, q and g (the key takes all three) and drops the cached contexts; 0 when one is NULL. */
int dsa_set0_pqg(DSA* dsa, bignum* p, bignum* q, bignum* g);

/**
 * 1 when p, q, g are present, p and q odd and positive with q < p, 0 < g < p, q of 160, 224 or 256
 * bits, p of at most 10000 bits, and a present key pair in range (0 < y < p, 0 < x < q).
 */
int dsa_validate_components(const DSA* dsa);

/**
 * Domain parameters of `bits` bits (raised to 512 and to a multiple of 64, at most 10000) with
 * digest `md` (q has its output size in bits). A given seed of at least the digest's size makes
 * the result reproducible; a shorter one gives 0 without a record.
 */
int dsa_generate_parameters(DSA* dsa, unsigned bits, const EVP_MD* md, const std::uint8_t* seed, std::size_t seed_len,
                            int* out_counter, unsigned long* out_h, bn_progress_cb* cb);
/** x uniform in [1, q) and y = g^x mod p. */
int dsa_generate_key(DSA* dsa);

DSA_SIG* dsa_sig_new();
void dsa_sig_free(DSA_SIG* sig);

/** A new signature of the digest (cut to q's byte length), or NULL. */
DSA_SIG* dsa_sign_digest(const std::uint8_t* digest, std::size_t digest_len, DSA* dsa);
/**
 * The signing step with a given nonce k (1 <= k < q, at q's width), for the constant-time probe.
 * NULL with no record when r or s comes out 0.
 */
DSA_SIG* dsa_sign_with_nonce(const std::uint8_t* digest, std::size_t digest_len, DSA* dsa, const bignum* k,
                             BN_CTX* ctx);
/** 1 when the check ran, with `*out_valid` 0 or 1; 0 on error. */
int dsa_check_signature(int* out_valid, const std::uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig,
                        DSA* dsa);
/** The valid flag, or -1 when the check could not run. */
int dsa_verify_digest(const std::uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig, DSA* dsa);
/** The size of the largest DER signature for the key's q; 0 without q or on overflow. */
std::size_t dsa_max_der_signature_len(const DSA* dsa);

/** Reads Dss-Parms SEQUENCE { p, q, g } into a new validated key; NULL with a record. */
DSA* dsa_params_from_der(CBS* cbs);
int dsa_params_to_der(CBB* cbb, const DSA* dsa);
/** Reads SEQUENCE { r, s } into a new signature; NULL with reason 105. */
DSA_SIG* dsa_sig_from_der(CBS* cbs);
int dsa_sig_to_der(CBB* cbb, const DSA_SIG* sig);

}  // namespace qel::lc
