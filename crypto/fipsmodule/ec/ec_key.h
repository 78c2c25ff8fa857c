#pragma once

// EC keys: one curve group bound to a private scalar, a public point, or both; their setters and
// checks, key generation, the uniform non-zero scalar draw and the two checked multiplications
// every secret-scalar product goes through.

#include <cstdint>

#include "crypto/fipsmodule/ec/ec.h"

namespace qel::lc {

/** Reasons of library 15 used by keys beyond those of the curve layer. */
namespace ec_reason {
inline constexpr int INVALID_GROUP_ORDER = 112;
inline constexpr int INVALID_PRIVATE_KEY = 113;
inline constexpr int MISSING_PARAMETERS = 114;
inline constexpr int GROUP_MISMATCH = 130;
inline constexpr int PUBLIC_KEY_VALIDATION_FAILED = 132;
inline constexpr int BN_LIB = 15;
}  // namespace ec_reason

/** The private scalar with a big-number view of its words (the view does not own them). */
struct ec_wrapped_scalar {
    bignum bn;
    ec_scalar scalar;
};

struct EC_KEY;

/** Encoding flags of a key: leave the parameters, or the public key, out of an ECPrivateKey. */
inline constexpr std::uint32_t EC_PKEY_NO_PARAMETERS = 1;
inline constexpr std::uint32_t EC_PKEY_NO_PUBKEY = 2;

/** Hooks of a key method; every key of the library gets the default one, with no hook. */
struct ec_key_method {
    int (*init)(EC_KEY* key);
    void (*finish)(EC_KEY* key);
    int (*sign)(const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* sig, unsigned* sig_len,
                const EC_KEY* key);
    struct ecdsa_sig* (*sign_record)(const std::uint8_t* digest, std::size_t digest_len, const EC_KEY* key);
    std::uint32_t flags;  // bit 0: the private key is held outside the record
};

struct EC_KEY {
    EC_GROUP* group;
    ec_point* pub_key;
    ec_wrapped_scalar* priv_key;
    std::uint32_t enc_flag;  // EC_PKEY_NO_PARAMETERS, EC_PKEY_NO_PUBKEY
    std::uint32_t conv_form;
    std::uint8_t decoded_from_explicit_params;  // the group came from explicit parameters
    refcount_t references;
    const ec_key_method* method;
};

const ec_key_method* ec_key_default_method();

EC_KEY* ec_key_new();
/** Drops one reference; the last frees the parts (the private record is wiped by the allocator). */
void ec_key_free(EC_KEY* key);
int ec_key_up_ref(EC_KEY* key);
const EC_GROUP* ec_key_get0_group(const EC_KEY* key);
const ec_point* ec_key_get0_public_key(const EC_KEY* key);
const bignum* ec_key_get0_private_key(const EC_KEY* key);
std::uint32_t ec_key_get_enc_flags(const EC_KEY* key);
int ec_key_is_opaque(const EC_KEY* key);
int EC_KEY_set_group(EC_KEY* key, const EC_GROUP* group);
int ec_key_set_private_key(EC_KEY* key, const bignum* priv);
/** NULL clears the public point and returns 0 without an error entry. */
int ec_key_set_public_key(EC_KEY* key, const ec_point* pub);
int ec_key_check_key(const EC_KEY* key);
int ec_key_check_fips(const EC_KEY* key);
int ec_key_generate_key(EC_KEY* key);
int ec_key_generate_key_fips(EC_KEY* key);

/** A uniform scalar in [1, n); the generator's draws are mixed with 32 bytes of additional input. */
int ec_random_nonzero_scalar(const EC_GROUP* group, ec_scalar* out, const std::uint8_t additional_data[32]);
/** r = scalar * P in constant time; 0 (reason 68) when the product is off the curve. */
int ec_point_mul_scalar(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                        const ec_scalar* scalar);
/** r = scalar * G in constant time, checked the same way. */
int ec_point_mul_scalar_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar);

}  // namespace qel::lc
