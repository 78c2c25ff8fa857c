#pragma once

// RSA keys: the key record with its method table and per-key caches, the key checks, the public
// and private operations, PKCS #1 v1.5, PSS and OAEP padding with the signature and encryption
// entry points, key generation and the PKCS #1 / RSASSA-PSS encodings.

#include <cstddef>
#include <cstdint>

#include "crypto/ex_data/ex_data.h"
#include "crypto/thread/thread.h"
#include "qel_lc/bn.h"
#include "qel_lc/digest.h"

namespace qel::lc {

struct CBB;
struct CBS;
struct EVP_PKEY;
struct RSA;
struct blinding_record;
struct rsa_pss_params;

/** Reasons of library 4 (RSA). */
namespace rsa_reason {
inline constexpr int BAD_ENCODING = 100;
inline constexpr int BAD_E_VALUE = 101;
inline constexpr int BAD_FIXED_HEADER_DECRYPT = 102;
/** The same number for a malformed RSASSA-PSS parameter. */
inline constexpr int BAD_PSS_PARAMETER = 102;
inline constexpr int BAD_PAD_BYTE_COUNT = 103;
inline constexpr int BAD_RSA_PARAMETERS = 104;
inline constexpr int BAD_SIGNATURE = 105;
inline constexpr int BAD_VERSION = 106;
inline constexpr int BLOCK_TYPE_IS_NOT_01 = 107;
inline constexpr int CRT_VALUES_INCORRECT = 111;
inline constexpr int DATA_LEN_NOT_EQUAL_TO_MOD_LEN = 112;
inline constexpr int DATA_TOO_LARGE = 113;
inline constexpr int DATA_TOO_LARGE_FOR_KEY_SIZE = 114;
inline constexpr int DATA_TOO_LARGE_FOR_MODULUS = 115;
inline constexpr int DATA_TOO_SMALL = 116;
inline constexpr int DATA_TOO_SMALL_FOR_KEY_SIZE = 118;
inline constexpr int D_E_NOT_CONGRUENT_TO_1 = 119;
inline constexpr int EMPTY_PUBLIC_KEY = 120;
inline constexpr int ENCODE_ERROR = 121;
inline constexpr int FIRST_OCTET_INVALID = 122;
inline constexpr int INCONSISTENT_SET_OF_CRT_VALUES = 123;
inline constexpr int INTERNAL_ERROR = 124;
inline constexpr int INVALID_MESSAGE_LENGTH = 125;
inline constexpr int KEY_SIZE_TOO_SMALL = 126;
inline constexpr int LAST_OCTET_INVALID = 127;
inline constexpr int MODULUS_TOO_LARGE = 128;
/** The same number for an unknown hash or mask-generation algorithm. */
inline constexpr int UNSUPPORTED_ALGORITHM = 128;
inline constexpr int NO_PUBLIC_EXPONENT = 130;
inline constexpr int NULL_BEFORE_BLOCK_MISSING = 131;
inline constexpr int N_NOT_EQUAL_P_Q = 132;
inline constexpr int OAEP_DECODING_ERROR = 133;
inline constexpr int OUTPUT_BUFFER_TOO_SMALL = 135;
inline constexpr int PADDING_CHECK_FAILED = 136;
inline constexpr int PKCS_DECODING_ERROR = 137;
inline constexpr int SLEN_CHECK_FAILED = 138;
inline constexpr int SLEN_RECOVERY_FAILED = 139;
inline constexpr int TOO_LONG = 140;
inline constexpr int TOO_MANY_ITERATIONS = 141;
inline constexpr int UNKNOWN_ALGORITHM_TYPE = 142;
inline constexpr int UNKNOWN_PADDING_TYPE = 143;
inline constexpr int VALUE_MISSING = 144;
inline constexpr int PUBLIC_KEY_VALIDATION_FAILED = 146;
inline constexpr int MISMATCHED_SIGNATURE = 248;
inline constexpr int INVALID_PSS_SALT_LENGTH = 501;
inline constexpr int INVALID_PSS_TRAILER_FIELD = 502;
}  // namespace rsa_reason

/** Padding modes of the RSA functions and the RSA key operations. */
inline constexpr int RSA_PKCS1_PADDING = 1;
inline constexpr int RSA_NO_PADDING = 3;
inline constexpr int RSA_PKCS1_OAEP_PADDING = 4;
inline constexpr int RSA_PKCS1_PSS_PADDING = 6;

/** Key flags. */
inline constexpr int RSA_FLAG_OPAQUE_KEY = 0x01;
inline constexpr int RSA_FLAG_NO_BLINDING = 0x08;
inline constexpr int RSA_FLAG_NO_PUBLIC_EXPONENT = 0x40;
inline constexpr int RSA_FLAG_LARGE_PUBLIC_EXPONENT = 0x80;

/** PSS salt lengths with a meaning of their own. */
inline constexpr int RSA_PSS_SALTLEN_DIGEST = -1;
inline constexpr int RSA_PSS_SALTLEN_AUTO = -2;

/** Most blinding records one key keeps; the index of a one-off record. */
inline constexpr std::size_t MAX_BLINDINGS_PER_RSA = 1024;

/** A table of operations that may replace the built-in ones; every NULL hook means built in. */
struct rsa_method {
    std::uint8_t common[8];
    int (*init_hook)(RSA* key);
    void (*finish_hook)(RSA* key);
    std::size_t (*size_hook)(const RSA* key);
    int (*sign_hook)(int hash_nid, const std::uint8_t* digest, unsigned digest_len, std::uint8_t* out,
                     unsigned* out_len, const RSA* key);
    int (*private_encrypt_hook)(int in_len, const std::uint8_t* in, std::uint8_t* out, RSA* key, int padding);
    int (*public_decrypt_hook)(int in_len, const std::uint8_t* in, std::uint8_t* out, RSA* key, int padding);
    int (*private_decrypt_hook)(int in_len, const std::uint8_t* in, std::uint8_t* out, RSA* key, int padding);
    int (*public_encrypt_hook)(int in_len, const std::uint8_t* in, std::uint8_t* out, RSA* key, int padding);
    int (*private_transform_hook)(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
    int flags;
};

/**
 * An RSA key. n, e, d, p, q, dmp1, dmq1 and iqmp are owned and may be NULL; keys made here have
 * p > q. The fields from `mont_n` on are caches derived from the key material under `lock`.
 */
struct RSA {
    const rsa_method* method;
    bignum* n;
    bignum* e;
    bignum* d;
    bignum* p;
    bignum* q;
    bignum* dmp1;
    bignum* dmq1;
    bignum* iqmp;
    rsa_pss_params* pss_params;
    CRYPTO_EX_DATA ex_data;
    refcount_t ref_count;
    int flags;
    rwlock lock;
    bn_mont_ctx* mont_n;
    bn_mont_ctx* p_mont;
    bn_mont_ctx* q_mont;
    bignum* d_padded;
    bignum* dmp1_padded;
    bignum* dmq1_padded;
    bignum* iqmp_in_mont;
    std::uint64_t num_blindings;
    blinding_record** blinding_cache;
    std::uint8_t* blindings_inuse;
    std::uint64_t blinding_generation;
    unsigned private_values_cached : 1;
};

// ---------------------------------------------------------------------------------------------
// The key object, its checks and the public operation

RSA* rsa_new();
/** `source` may hold a method pointer in its first field; NULL or an empty one means the default. */
RSA* rsa_new_with_method(const void* source);
int rsa_add_ref(RSA* key);
void rsa_free(RSA* key);
void rsa_drop_cached_values(RSA* key);
const rsa_method* rsa_default_method();
std::size_t RSA_size(const RSA* key);
unsigned rsa_modulus_bits(const RSA* key);
int rsa_method_is_opaque(const RSA* key);
/** Binds the key to `pkey` as an RSA key with a reference of its own; the caller keeps its reference. */
int evp_pkey_store_rsa_ref(EVP_PKEY* pkey, RSA* key);

int rsa_check_public_part(const RSA* key);
int rsa_check_consistency(const RSA* key);
int rsa_check_strict(const RSA* key);
/** Signs and verifies the one-byte message 0 with SHA-256 through digest signing. 1 or 0. */
int rsa_pairwise_test(RSA* key);

/** The public-key operation: f^e mod n, then padding 1 (type-1 removal) or 3 (none). */
int rsa_public_decrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                       std::size_t in_len, int padding);
int rsa_public_decrypt_entry(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out,
                             const std::uint8_t* in, std::size_t in_len, int padding);

// ---------------------------------------------------------------------------------------------
// The private operation

/** out = in^d mod n on `len`-byte strings (len = the modulus length), through the method's hook when set. */
int rsa_run_private_transform(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
int rsa_private_transform_entry(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
int rsa_default_private_transform(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
/** Fills the key's Montgomery contexts and fixed-width private values once. 1 or 0. */
int rsa_cache_private_values(RSA* key, BN_CTX* ctx);

// ---------------------------------------------------------------------------------------------
// Padding

int pkcs1_pad_type1(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len);
int pkcs1_unpad_type1(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                      std::size_t from_len);
int pad_none(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len);
int mgf1_generate(std::uint8_t* out, std::size_t len, const std::uint8_t* seed, std::size_t seed_len, const EVP_MD* md);
/** prefix || digest; `*is_alloced` tells whether `*out` must be freed. */
int RSA_add_pkcs1_prefix(std::uint8_t** out, std::size_t* out_len, int* is_alloced, int hash_nid,
                         const std::uint8_t* digest, std::size_t digest_len);
int RSA_padding_add_PKCS1_PSS_mgf1(const RSA* key, std::uint8_t* em, const std::uint8_t* m_hash, const EVP_MD* md,
                                   const EVP_MD* mgf1_md, int salt_len);
int pss_verify_encoding(const RSA* key, const std::uint8_t* m_hash, const EVP_MD* md, const EVP_MD* mgf1_md,
                        const std::uint8_t* em, int salt_len);
int oaep_encode(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len,
                const std::uint8_t* label, std::size_t label_len, const EVP_MD* md, const EVP_MD* mgf1_md);
int oaep_decode(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                std::size_t from_len, const std::uint8_t* label, std::size_t label_len, const EVP_MD* md,
                const EVP_MD* mgf1_md);
/** Removes type-2 padding in constant time. */
int pkcs1_unpad_type2(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                      std::size_t from_len);

// ---------------------------------------------------------------------------------------------
// Signatures and encryption

int rsa_sign_no_self_test(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* out,
                          unsigned* out_len, RSA* key);
int rsa_sign_pkcs1(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* out,
                   unsigned* out_len, RSA* key);
int rsa_private_encrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                        std::size_t in_len, int padding);
int rsa_private_encrypt_impl(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out,
                             const std::uint8_t* in, std::size_t in_len, int padding);
int rsa_sign_pss(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* digest,
                 std::size_t digest_len, const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len);
int rsa_verify_pkcs1(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig,
                     std::size_t sig_len, RSA* key);
int rsa_verify_pkcs1_entry(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig,
                           std::size_t sig_len, RSA* key);
int rsa_verify_pss(RSA* key, const std::uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len, const std::uint8_t* sig, std::size_t sig_len);
int rsa_public_encrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                       std::size_t in_len, int padding);
int rsa_private_decrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                        std::size_t in_len, int padding);

// ---------------------------------------------------------------------------------------------
// Key generation

int rsa_generate_key(RSA* key, int bits, const bignum* e, bn_progress_cb* cb);
int rsa_generate_key_strict(RSA* key, int bits, bn_progress_cb* cb);

// ---------------------------------------------------------------------------------------------
// Encodings

RSA* rsa_parse_public_key(CBS* cbs);
RSA* rsa_public_key_from_der_bytes(const std::uint8_t* in, std::size_t in_len);
int rsa_public_key_to_der(CBB* cbb, const RSA* key);
int rsa_public_key_to_der_bytes(std::uint8_t** out, std::size_t* out_len, const RSA* key);
RSA* rsa_parse_private_key(CBS* cbs);
int rsa_private_key_to_der(CBB* cbb, const RSA* key);

struct rsa_algorithm {
    std::int32_t nid;
};
struct rsa_integer {
    std::int64_t value;
};
struct rsa_mask_gen {
    rsa_algorithm* algorithm;     // MGF1
    rsa_algorithm* one_way_hash;  // its hash
};
/** RSASSA-PSS restrictions of a key; an absent member means its default. */
struct rsa_pss_params {
    rsa_algorithm* hash_algorithm;
    rsa_mask_gen* mask_gen_algorithm;
    rsa_integer* salt_len;
    rsa_integer* trailer_field;
};

int rsa_pss_params_parse(CBS* params, rsa_pss_params** out);
int rsa_pss_params_create(const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len, rsa_pss_params** out);
int rsa_pss_params_get_digests(const rsa_pss_params* params, const EVP_MD** out_md, const EVP_MD** out_mgf1_md,
                               int* out_salt_len);
void rsa_pss_params_free(rsa_pss_params* params);

}  // namespace qel::lc
