#pragma once

// Key objects (EVP_PKEY), key-operation contexts (EVP_PKEY_CTX) and digest signing: the one frame
// through which every key type of the library is parsed, generated and used. A key type takes part
// by its rows in two tables (the key-type table for encodings and sizes, the operation table for
// what its contexts do); everything here dispatches through those rows and knows no algorithm.

#include <cstddef>
#include <cstdint>

#include "qel_lc/digest.h"

namespace qel::lc {

struct CBS;
struct bignum;
struct EVP_PKEY;
struct EVP_PKEY_CTX;

/** Key-type identifiers (object numbers) that the frame itself acts on. */
namespace evp_pkey_type {
inline constexpr int NONE = 0;
inline constexpr int RSA = 6;
inline constexpr int DH = 28;
inline constexpr int DSA = 116;
inline constexpr int EC = 408;
inline constexpr int HMAC = 855;
inline constexpr int RSA_PSS = 912;
inline constexpr int X25519 = 948;
inline constexpr int ED25519 = 949;
inline constexpr int HKDF = 969;
inline constexpr int KEM = 970;
inline constexpr int PQDSA = 993;
inline constexpr int ED25519PH = 997;
}  // namespace evp_pkey_type

/** Operation codes of a key-operation context, one bit each; 0 = none started. */
namespace evp_pkey_op {
inline constexpr int NONE = 0;
inline constexpr int KEYGEN = 4;
inline constexpr int SIGN = 8;
inline constexpr int VERIFY = 16;
inline constexpr int VERIFY_RECOVER = 32;
inline constexpr int ENCRYPT = 64;
inline constexpr int DECRYPT = 128;
inline constexpr int DERIVE = 256;
inline constexpr int PARAMGEN = 512;
/** Masks of the control commands. */
inline constexpr int TYPE_SIG = SIGN | VERIFY | VERIFY_RECOVER;
inline constexpr int TYPE_CRYPT = ENCRYPT | DECRYPT;
inline constexpr int TYPE_GEN = PARAMGEN | KEYGEN;
inline constexpr int ANY = -1;
}  // namespace evp_pkey_op

/** Control commands: 1-4 generic, 4097 and up per key type. */
namespace evp_pkey_ctrl {
inline constexpr int MD = 1;
inline constexpr int GET_MD = 2;
inline constexpr int PEER_KEY = 3;
inline constexpr int SET_CONTEXT = 3;
inline constexpr int GET_CONTEXT = 4;
inline constexpr int RSA_PADDING = 4097;
inline constexpr int RSA_GET_PADDING = 4098;
inline constexpr int RSA_PSS_SALTLEN = 4099;
inline constexpr int RSA_GET_PSS_SALTLEN = 4100;
inline constexpr int RSA_KEYGEN_BITS = 4101;
inline constexpr int RSA_KEYGEN_PUBEXP = 4102;
inline constexpr int RSA_OAEP_MD = 4103;
inline constexpr int RSA_GET_OAEP_MD = 4104;
inline constexpr int RSA_MGF1_MD = 4105;
inline constexpr int RSA_GET_MGF1_MD = 4106;
inline constexpr int RSA_OAEP_LABEL = 4107;
inline constexpr int RSA_GET_OAEP_LABEL = 4108;
inline constexpr int EC_PARAMGEN_CURVE_NID = 4109;
inline constexpr int HKDF_MODE = 4110;
inline constexpr int HKDF_MD = 4111;
inline constexpr int HKDF_KEY = 4112;
inline constexpr int HKDF_SALT = 4113;
inline constexpr int HKDF_INFO = 4114;
inline constexpr int HMAC_KEYGEN_KEY = 4118;
}  // namespace evp_pkey_ctrl

/** HKDF modes. */
namespace evp_hkdf_mode {
inline constexpr int EXTRACT_AND_EXPAND = 0;
inline constexpr int EXTRACT_ONLY = 1;
inline constexpr int EXPAND_ONLY = 2;
}  // namespace evp_hkdf_mode

/** Key-object library (6) reasons; reason 6 passes on a failure of this same library. */
namespace evp_reason {
inline constexpr int PASSED_ON = 6;
inline constexpr int BUFFER_TOO_SMALL = 100;
inline constexpr int COMMAND_NOT_SUPPORTED = 101;
inline constexpr int DECODE_ERROR = 102;
inline constexpr int DIFFERENT_KEY_TYPES = 103;
inline constexpr int DIFFERENT_PARAMETERS = 104;
inline constexpr int ENCODE_ERROR = 105;
inline constexpr int EXPECTING_AN_EC_KEY = 106;
inline constexpr int EXPECTING_AN_RSA_KEY = 107;
inline constexpr int INVALID_DIGEST_TYPE = 111;
inline constexpr int INVALID_OPERATION = 114;
inline constexpr int KEYS_NOT_SET = 117;
inline constexpr int MISSING_PARAMETERS = 118;
inline constexpr int NO_DEFAULT_DIGEST = 119;
inline constexpr int NO_KEY_SET = 120;
inline constexpr int NO_OPERATION_SET = 123;
inline constexpr int OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE = 125;
inline constexpr int OPERATION_NOT_INITIALIZED = 126;
inline constexpr int UNSUPPORTED_ALGORITHM = 128;
inline constexpr int NOT_A_PRIVATE_KEY = 130;
inline constexpr int INVALID_SIGNATURE = 131;
inline constexpr int INVALID_CONTEXT = 133;
inline constexpr int INVALID_PEER_KEY = 134;
}  // namespace evp_reason

// ---------------------------------------------------------------------------------------------
// Key objects

/** A new empty key (no type, no material), one reference; NULL when allocation fails. */
EVP_PKEY* evp_pkey_new();
/** Drops one reference; the last one releases the material through its type and the key. NULL does nothing. */
void evp_pkey_free(EVP_PKEY* key);
/** Adds one reference; always 1. */
int evp_pkey_up_ref(EVP_PKEY* key);
int evp_pkey_id(const EVP_PKEY* key);
/** The largest signature, MAC or shared secret the key produces in bytes; 0 when unknown. */
int evp_pkey_size(const EVP_PKEY* key);
int evp_pkey_bits(const EVP_PKEY* key);
/** 1 when the key lacks domain parameters it needs; a type without parameters never misses them. */
int evp_pkey_params_missing(const EVP_PKEY* key);
/**
 * Releases any material, then gives `key` the type `type_id` with no material. With a NULL key it
 * only tells whether the type is known. 0 (reason 128, "algorithm %d") for a type the library lacks.
 */
int evp_pkey_set_type(EVP_PKEY* key, int type_id);
/**
 * Hands `material` of type `type_id` to the key (ownership passes on success). 0 for a type the
 * library lacks, and for NULL material (the type then stays set).
 */
int evp_pkey_assign(EVP_PKEY* key, int type_id, void* material);
/** A key of type 949, 997 or 948 from its raw public bytes; NULL otherwise. */
EVP_PKEY* evp_pkey_new_raw_public_key(int type_id, void* unused, const std::uint8_t* in, std::size_t length);
/** Copies the raw public key, or with `out` NULL reports its length in `*length`. */
int evp_pkey_get_raw_public_key(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length);
/** -1 when the types differ, 1 equal, 0 different, -2 when the type cannot compare parameters. */
int evp_pkey_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
/** Gives `to` the domain parameters of `from` (and its type when `to` has none). */
int evp_pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);

// ---------------------------------------------------------------------------------------------
// SubjectPublicKeyInfo and PKCS#8

/**
 * Parses one SubjectPublicKeyInfo from the cursor into a new key. On success the element is
 * consumed; on failure the cursor is unchanged and NULL is returned.
 */
EVP_PKEY* evp_parse_public_key_der(CBS* cbs);
/** The same for a PKCS#8 PrivateKeyInfo (version 0) or OneAsymmetricKey (version 1). */
EVP_PKEY* evp_parse_private_key_der(CBS* cbs);

// ---------------------------------------------------------------------------------------------
// Key-operation contexts

/** A context for `key`'s type holding one reference on it; NULL for a NULL or untyped key (no record). */
EVP_PKEY_CTX* evp_pkey_ctx_for_key(EVP_PKEY* key, void* handle);
/** A keyless context for the type `type_id` (HKDF, or key generation); NULL with reason 128 when unknown. */
EVP_PKEY_CTX* evp_pkey_ctx_new_id(int type_id, void* handle);
/** A new context with the same key, peer, operation and a copy of the type's data; NULL when it cannot be copied. */
EVP_PKEY_CTX* evp_pkey_ctx_dup(EVP_PKEY_CTX* ctx);
void evp_pkey_ctx_free(EVP_PKEY_CTX* ctx);
EVP_PKEY* evp_pkey_ctx_get0_pkey(EVP_PKEY_CTX* ctx);
EVP_PKEY* evp_pkey_ctx_get0_peerkey(EVP_PKEY_CTX* ctx);

int evp_pkey_sign_init(EVP_PKEY_CTX* ctx);
/** Signs a digest; with `sig` NULL reports the largest signature in `*sig_len`. */
int evp_pkey_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
                  std::size_t digest_len);
int evp_pkey_verify_init(EVP_PKEY_CTX* ctx);
/** 1 only for a valid signature of the digest. */
int evp_pkey_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
                    std::size_t digest_len);
int evp_pkey_derive_init(EVP_PKEY_CTX* ctx);
int evp_pkey_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer);
/** Derives into `out`; with `out` NULL reports the length in `*out_len`. */
int evp_pkey_derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len);
int evp_pkey_keygen_init(EVP_PKEY_CTX* ctx);
/**
 * Generates a key into `*out_key`, creating one when it is NULL. On failure a key created here is
 * freed and `*out_key` is NULL again; a key the caller passed in stays the caller's, untouched.
 */
int evp_pkey_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_key);
int evp_pkey_encapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                         std::uint8_t* shared_secret, std::size_t* shared_secret_len);
int evp_pkey_decapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                         const std::uint8_t* ciphertext, std::size_t ciphertext_len);

/**
 * Sends one control command. `key_type` (or -1) must be the context's type, `op_mask` (or -1) must
 * share a bit with the started operation. > 0 success, 0 failure, -2 not supported.
 */
int evp_pkey_ctx_ctrl(EVP_PKEY_CTX* ctx, int key_type, int op_mask, int command, int int_arg, void* ptr_arg);
/** Textual control: > 0 success, 0 failure, -2 name or value not recognised. */
int evp_pkey_ctx_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value);
int evp_pkey_ctx_set_signature_digest(EVP_PKEY_CTX* ctx, const EVP_MD* md);
/** Sends `command` with the digest named `name`; reason 111 for an unknown name. */
int evp_pkey_ctx_md(EVP_PKEY_CTX* ctx, int op_mask, int command, const char* name);

/** The pointer argument of the OAEP label command: the bytes (ownership passes) and their length. */
struct rsa_oaep_label {
    std::uint8_t* bytes;
    std::size_t length;
};

// RSA and RSA-PSS settings; each refuses a context of another key type (reason 125).
int evp_pkey_ctx_set_rsa_padding(EVP_PKEY_CTX* ctx, int padding);
int evp_pkey_ctx_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int salt_len);
int evp_pkey_ctx_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits);
/** Ownership of `e` passes on success. */
int evp_pkey_ctx_set_rsa_keygen_pubexp(EVP_PKEY_CTX* ctx, bignum* e);
int evp_pkey_ctx_set_rsa_mgf1_md(EVP_PKEY_CTX* ctx, const EVP_MD* md);
int evp_pkey_ctx_set_rsa_oaep_md(EVP_PKEY_CTX* ctx, const EVP_MD* md);
/** Ownership of `label` (from OPENSSL_malloc) passes on success. */
int evp_pkey_ctx_set0_rsa_oaep_label(EVP_PKEY_CTX* ctx, std::uint8_t* label, std::size_t length);

/**
 * Chooses the KEM parameter set (988, 989 or 990) of a keyless context, for key generation.
 * Reason 67 without context data, 114 on a context that has a key, 128 for another number.
 */
int evp_pkey_ctx_kem_set_params(EVP_PKEY_CTX* ctx, int nid);
/**
 * A KEM key of the set `nid` from its encapsulation key, which must be exactly the set's length
 * (reason 137) and pass the modulus check (reason 102). NULL on failure.
 */
EVP_PKEY* evp_pkey_kem_new_raw_public_key(int nid, const std::uint8_t* in, std::size_t length);
/** The curve (by its identifier) of EC parameter and key generation. */
int evp_pkey_ctx_set_ec_paramgen_curve_nid(EVP_PKEY_CTX* ctx, int nid);

int evp_pkey_ctx_set_hkdf_mode(EVP_PKEY_CTX* ctx, int mode);
int evp_pkey_ctx_set_hkdf_md(EVP_PKEY_CTX* ctx, const EVP_MD* md);
int evp_pkey_ctx_set1_hkdf_key(EVP_PKEY_CTX* ctx, const std::uint8_t* key, std::size_t length);
int evp_pkey_ctx_set1_hkdf_salt(EVP_PKEY_CTX* ctx, const std::uint8_t* salt, std::size_t length);
/** Appends to the info; successive calls concatenate. */
int evp_pkey_ctx_add1_hkdf_info(EVP_PKEY_CTX* ctx, const std::uint8_t* info, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Digest signing and verification

/**
 * Binds `key` to the digest context for signing (`md` may be NULL only for whole-message keys).
 * A context initialised again with another key signs with the new key. `out_pctx` (optional)
 * receives the key-operation context, which the digest context owns.
 */
int evp_digest_sign_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* md, void* handle, EVP_PKEY* key);
int evp_digest_verify_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* md, void* handle, EVP_PKEY* key);
int evp_digest_sign_update(EVP_MD_CTX* ctx, const void* data, std::size_t length);
int evp_digest_verify_update(EVP_MD_CTX* ctx, const void* data, std::size_t length);
/** Signs what was fed so far; the context keeps its state. With `sig` NULL reports the size. */
int evp_digest_sign_final(EVP_MD_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len);
/** 1 only for a valid signature of what was fed so far. */
int evp_digest_verify_final(EVP_MD_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len);
int evp_digest_sign_oneshot(EVP_MD_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* data,
                            std::size_t length);
int evp_digest_verify_oneshot(EVP_MD_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* data,
                              std::size_t length);

}  // namespace qel::lc
