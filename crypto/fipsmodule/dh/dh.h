#pragma once

// Finite-field Diffie-Hellman (PKCS #3, with an optional subgroup order q): the key with its
// parameter and public-value checks, safe-prime parameter generation, key generation and the
// shared secret, and the DHParameter encoding. Parameters are bounded (p at most 10000 bits) so
// that no outside parameter set makes a check or an exponentiation run for minutes.

#include <cstddef>
#include <cstdint>

#include "crypto/thread/thread.h"
#include "qel_lc/bn.h"

namespace qel::lc {

struct CBB;
struct CBS;

/** Reasons of library 5 (Diffie-Hellman). */
namespace dh_reason {
inline constexpr int PASSED_ON_BN = 3;
inline constexpr int BAD_GENERATOR = 100;
inline constexpr int INVALID_PUBKEY = 101;
inline constexpr int MODULUS_TOO_LARGE = 102;
inline constexpr int NO_PRIVATE_VALUE = 103;
inline constexpr int DECODE_ERROR = 104;
inline constexpr int ENCODE_ERROR = 105;
inline constexpr int INVALID_PARAMETERS = 107;
}  // namespace dh_reason

/** Flags of `dh_check_pub_key`; 0 means the value is acceptable. */
namespace dh_check {
inline constexpr int PUB_KEY_TOO_SMALL = 1;
inline constexpr int PUB_KEY_TOO_LARGE = 2;
inline constexpr int PUB_KEY_INVALID = 4;
}  // namespace dh_check

/** The largest modulus any operation accepts, in bits. */
inline constexpr unsigned DH_MAX_MODULUS_BITS = 10000;

struct DH {
    bignum* p;
    bignum* g;
    bignum* q;  // NULL when the subgroup order is not known
    bignum* pub_key;
    bignum* priv_key;
    /**
     * Wanted private-value length in bits when q is absent; 0 = not set. Unsigned, as the
     * DHParameter's privateValueLength it comes from goes up to 2^32 - 1.
     */
    std::uint32_t priv_length;
    rwlock lock;  // guards mont_of_p
    bn_mont_ctx* mont_of_p;
    refcount_t ref_count;
};

DH* dh_new();
/** Drops one reference; the last one releases everything. NULL does nothing. */
void dh_free(DH* dh);
int dh_up_ref(DH* dh);

const bignum* dh_get0_p(const DH* dh);
const bignum* dh_get0_q(const DH* dh);
const bignum* dh_get0_g(const DH* dh);
const bignum* dh_get0_pub_key(const DH* dh);
const bignum* dh_get0_priv_key(const DH* dh);
unsigned dh_bits(const DH* dh);
/** Byte length of p. */
int dh_size(const DH* dh);

/**
 * Replaces the given values (NULL keeps the present one; the key takes ownership of the others)
 * and drops the cached Montgomery context. 0 and no change when p or g would stay missing.
 */
int dh_set0_pqg(DH* dh, bignum* p, bignum* q, bignum* g);
/** Replaces the key pair's given values (NULL keeps); the key takes ownership. 0 with no public value at all. */
int dh_set0_key(DH* dh, bignum* pub_key, bignum* priv_key);

/** 1 when p is odd, non-negative and at most 10000 bits, q (if any) not above p, 0 < g < p; else reason 107. */
int dh_check_params_fast(const DH* dh);
/**
 * 1 with `*out_flags` (0 = acceptable: 1 < value < p - 1 and, with q, value^q = 1 mod p); 0 when
 * the parameters fail their check or arithmetic fails.
 */
int dh_check_pub_key(const DH* dh, const bignum* value, int* out_flags);

/** A safe prime of `bits` bits (1..10000) for `generator`, and g = generator. */
int dh_generate_parameters(DH* dh, int bits, int generator, bn_progress_cb* cb);
/** A private value when there is none, and the public value g^x mod p. */
int dh_generate_key(DH* dh);
/** The shared secret with `peer` without leading zeros into `out` (dh_size bytes); its length, or -1. */
int dh_compute_key(std::uint8_t* out, const bignum* peer, DH* dh);
/** The shared secret left-padded to `dh_size` bytes; `dh_size`, or -1. */
int dh_compute_key_padded(std::uint8_t* out, const bignum* peer, DH* dh);

/** Reads DHParameter { p, g, privateValueLength OPTIONAL } into a new checked key; NULL with reason 104. */
DH* dh_params_from_der(CBS* cbs);
/** Writes DHParameter; privateValueLength only when it is set. */
int dh_params_to_der(CBB* cbb, const DH* dh);

}  // namespace qel::lc
