#pragma once

// The key layer's own records: the key object, the row of the key-type table and the operation
// table. A key type joins the library by defining one row of each and adding them to the lists in
// evp.cpp (key types) and evp_ctx.cpp (operation tables).

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/fipsmodule/evp/pkey_ctx.h"
#include "crypto/thread/thread.h"
#include "qel_lc/evp.h"

namespace qel::lc {

struct CBB;
struct CBS;

struct EVP_PKEY {
    refcount_t ref_count;
    /** Equals `key_type->key_type_id` while a type is set, 0 otherwise. */
    std::int32_t key_type_id;
    /** The type's material, owned; released only through the `free_key` of the type it came with. */
    void* key_data;
    const struct evp_pkey_asn1_method* key_type;
};

/**
 * One row of the key-type table: how keys of one type are encoded, measured and released. Slots a
 * type does not have stay NULL.
 */
struct evp_pkey_asn1_method {
    std::int32_t key_type_id;
    std::uint8_t oid[11] = {};
    std::uint8_t oid_len = 0;  // 0: the type has no algorithm identifier
    const char* pem_str = nullptr;
    const char* info = nullptr;

    /** `key` is the BIT STRING's contents after its unused-bits byte. */
    int (*decode_public_der)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key) = nullptr;
    /** Writes a whole SubjectPublicKeyInfo. */
    int (*encode_public_der)(CBB* out, const EVP_PKEY* key) = nullptr;
    int (*compare_public)(const EVP_PKEY* a, const EVP_PKEY* b) = nullptr;
    /** `key` is the privateKey OCTET STRING's contents; `pubkey` the [1] contents or NULL. */
    int (*decode_private_der)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* pubkey) = nullptr;
    /** Writes a whole version-0 PrivateKeyInfo. */
    int (*encode_private_der)(CBB* out, const EVP_PKEY* key) = nullptr;
    /** Writes a version-1 OneAsymmetricKey with the public key. */
    int (*encode_private_der_with_public)(CBB* out, const EVP_PKEY* key) = nullptr;
    int (*set_raw_private)(EVP_PKEY* key, const std::uint8_t* in, std::size_t length, const std::uint8_t* pub,
                           std::size_t pub_length) = nullptr;
    int (*set_raw_public)(EVP_PKEY* key, const std::uint8_t* in, std::size_t length) = nullptr;
    /** With `out` NULL reports the length; a short buffer fails. */
    int (*get_raw_private)(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) = nullptr;
    int (*get_raw_public)(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) = nullptr;
    int (*get_private_seed)(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) = nullptr;
    int (*is_opaque)(const EVP_PKEY* key) = nullptr;
    int (*max_output_size)(const EVP_PKEY* key) = nullptr;
    int (*bits)(const EVP_PKEY* key) = nullptr;
    int (*params_missing)(const EVP_PKEY* key) = nullptr;
    int (*copy_params)(EVP_PKEY* to, const EVP_PKEY* from) = nullptr;
    int (*compare_params)(const EVP_PKEY* a, const EVP_PKEY* b) = nullptr;
    /** Releases the material and clears `key_data`. */
    void (*free_key)(EVP_PKEY* key) = nullptr;
};

/** One key type's operation table: what a context of that type can do. Empty slots are NULL. */
struct evp_pkey_method {
    std::int32_t key_type_id;
    int (*init)(EVP_PKEY_CTX* ctx) = nullptr;
    int (*copy)(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) = nullptr;
    void (*cleanup)(EVP_PKEY_CTX* ctx) = nullptr;
    int (*generate_key)(EVP_PKEY_CTX* ctx, EVP_PKEY* key) = nullptr;
    int (*sign_init)(EVP_PKEY_CTX* ctx) = nullptr;
    int (*sign)(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
                std::size_t digest_len) = nullptr;
    int (*sign_message)(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* msg,
                        std::size_t msg_len) = nullptr;
    int (*verify_init)(EVP_PKEY_CTX* ctx) = nullptr;
    int (*verify)(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
                  std::size_t digest_len) = nullptr;
    int (*verify_message)(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* msg,
                          std::size_t msg_len) = nullptr;
    int (*verify_recover)(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* sig,
                          std::size_t sig_len) = nullptr;
    int (*encrypt)(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* in,
                   std::size_t in_len) = nullptr;
    int (*decrypt)(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* in,
                   std::size_t in_len) = nullptr;
    int (*derive)(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) = nullptr;
    int (*generate_params)(EVP_PKEY_CTX* ctx, EVP_PKEY* key) = nullptr;
    int (*control)(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) = nullptr;
    int (*control_from_string)(EVP_PKEY_CTX* ctx, const char* name, const char* value) = nullptr;
    int (*generate_key_from_seed)(EVP_PKEY_CTX* ctx, EVP_PKEY* key, std::uint8_t* seed,
                                  std::size_t* seed_len) = nullptr;
    int (*encapsulate_with_seed)(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                                 std::uint8_t* shared_secret, std::size_t* shared_secret_len, std::uint8_t* seed,
                                 std::size_t* seed_len) = nullptr;
    int (*encapsulate)(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                       std::uint8_t* shared_secret, std::size_t* shared_secret_len) = nullptr;
    int (*decapsulate)(EVP_PKEY_CTX* ctx, std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                       const std::uint8_t* ciphertext, std::size_t ciphertext_len) = nullptr;
};

using evp_pkey_asn1_list = std::span<const evp_pkey_asn1_method* const>;
using evp_pkey_method_list = std::span<const evp_pkey_method* const>;

// ---------------------------------------------------------------------------------------------
// Key objects

/** The built-in key types, in lookup order. */
evp_pkey_asn1_list evp_pkey_asn1_methods();
/** The row of `type_id` in `rows`, or NULL. */
const evp_pkey_asn1_method* evp_pkey_asn1_find(evp_pkey_asn1_list rows, int type_id);
/**
 * Releases the key's material through its current type, then binds `row` (NULL: no type) and
 * `material` to it.
 */
void evp_pkey_install_method(EVP_PKEY* key, const evp_pkey_asn1_method* row, void* material);
/** `evp_pkey_set_type` over the given list of key types. */
int evp_pkey_set_type_in(evp_pkey_asn1_list rows, EVP_PKEY* key, int type_id);

// ---------------------------------------------------------------------------------------------
// Encodings

/**
 * The row of the AlgorithmIdentifier's OID: reads the OID from the front of `algorithm` into
 * `out_oid` and leaves the parameters in `algorithm`. NULL when no row matches.
 */
const evp_pkey_asn1_method* evp_asn1_method_from_oid(evp_pkey_asn1_list rows, CBS* algorithm, CBS* out_oid);
EVP_PKEY* evp_parse_public_key_der_in(evp_pkey_asn1_list rows, CBS* cbs);
EVP_PKEY* evp_parse_private_key_der_in(evp_pkey_asn1_list rows, CBS* cbs);

/**
 * Writes SEQUENCE { SEQUENCE { OID, params }, BIT STRING { 0, key } }. `params` is the whole DER of
 * the parameters (none when empty). For the per-type encoders.
 */
int evp_marshal_spki(CBB* out, const std::uint8_t* oid, std::size_t oid_len, const std::uint8_t* params,
                     std::size_t params_len, const std::uint8_t* key, std::size_t key_len);
/**
 * Writes a PrivateKeyInfo (version 0) or, with `pub`, a OneAsymmetricKey (version 1) whose [1]
 * carries { 0, pub }.
 */
int evp_marshal_pkcs8(CBB* out, const std::uint8_t* oid, std::size_t oid_len, const std::uint8_t* params,
                      std::size_t params_len, const std::uint8_t* key, std::size_t key_len, const std::uint8_t* pub,
                      std::size_t pub_len);

// ---------------------------------------------------------------------------------------------
// Contexts

/** The built-in operation tables, in lookup order. */
evp_pkey_method_list evp_pkey_methods();
/** A context over the given operation tables; `type_id` -1 takes the key's type. */
EVP_PKEY_CTX* evp_pkey_ctx_new_internal(evp_pkey_method_list tables, EVP_PKEY* key, void* handle, int type_id);
/** The {free, duplicate, HMAC keying} operations a digest context uses on its key-operation context. */
const evp_md_pctx_ops* evp_pkey_ctx_ops();

// ---------------------------------------------------------------------------------------------
// HMAC and HKDF

/** The material of an HMAC key. */
struct hmac_key {
    std::uint8_t* key;  // NULL for an empty key
    std::size_t key_len;
};

extern const evp_pkey_asn1_method hmac_asn1_meth;
extern const evp_pkey_asn1_method rsa_asn1_meth;
extern const evp_pkey_asn1_method rsa_pss_asn1_meth;
const evp_pkey_method* evp_pkey_rsa_pkey_meth();
const evp_pkey_method* evp_pkey_rsa_pss_pkey_meth();
const evp_pkey_method* evp_pkey_hmac_pkey_meth();
const evp_pkey_method* evp_pkey_hkdf_pkey_meth();

/** Keys the HMAC running in an HMAC context's data with its key and digest (HMAC-as-digest mode). */
int hmac_pkey_ctx_init_mac(EVP_PKEY_CTX* ctx);
/** The digest context's update in HMAC-as-digest mode. */
int hmac_pkey_ctx_update(EVP_MD_CTX* ctx, const void* data, std::size_t length);
/** Writes the MAC of the HMAC context's data; `out` has room for its digest's size. */
int hmac_pkey_ctx_final(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len);
/** The output size of the HMAC context's digest; 0 when none is set. */
std::size_t hmac_pkey_ctx_size(const EVP_PKEY_CTX* ctx);

/** Parses a textual control value as text ("key") or hexadecimal ("hexkey") and sends it. */
int evp_pkey_ctx_str_bytes(EVP_PKEY_CTX* ctx, int key_type, int op_mask, int command, const char* value, bool hex,
                           bool pass_view);

// ---------------------------------------------------------------------------------------------
// EC keys

struct EC_KEY;
extern const evp_pkey_asn1_method ec_asn1_meth;
const evp_pkey_method* evp_pkey_ec_pkey_meth();
/** Gives `key` the EC type with `ec` as its material (ownership passes on success). */
int evp_pkey_assign_ec_key(EVP_PKEY* key, EC_KEY* ec);
/** The EC key of an EC key object; NULL (reason 106) for another type. */
EC_KEY* evp_pkey_get0_ec_key(const EVP_PKEY* key);

// ---------------------------------------------------------------------------------------------
// Ed25519, Ed25519ph and X25519

/** The material of an Ed25519 or Ed25519ph key. */
struct ed25519_key {
    /** The seed, then the public key; a public-only key has only the second half. */
    std::uint8_t key[64];
    std::uint8_t has_private;
};

/** The material of an X25519 key. */
struct x25519_key {
    std::uint8_t pub[32];
    std::uint8_t priv[32];  // unset for a public-only key
    std::uint8_t has_private;
};

extern const evp_pkey_asn1_method ed25519_asn1_meth;
extern const evp_pkey_asn1_method ed25519ph_asn1_meth;
extern const evp_pkey_asn1_method x25519_asn1_meth;
const evp_pkey_method* evp_pkey_ed25519_pkey_meth();
const evp_pkey_method* evp_pkey_ed25519ph_pkey_meth();
const evp_pkey_method* evp_pkey_x25519_pkey_meth();

// ML-DSA

struct pqdsa_params;

/** The material of an ML-DSA key: its parameter set and owned buffers of the set's lengths, or NULL. */
struct pqdsa_key {
    const pqdsa_params* params;
    std::uint8_t* public_key;
    std::uint8_t* private_key;
    std::uint8_t* seed;
};

/** Key-object library (6) reasons of the ML-DSA key type that the frame itself does not use. */
namespace pqdsa_reason {
inline constexpr int OPERATION_FAILED = 68;
inline constexpr int ENCODE_ERROR = 105;
inline constexpr int NO_PARAMETERS_SET = 124;
inline constexpr int MISSING_PUBLIC_KEY_OR_SEED = 125;
inline constexpr int NO_MATCHING_KEY = 126;
inline constexpr int NOT_A_PRIVATE_KEY = 130;
inline constexpr int BAD_SIGNATURE = 131;
inline constexpr int INVALID_CONTEXT_OR_SEED = 133;
inline constexpr int INVALID_LENGTH = 137;
}  // namespace pqdsa_reason

extern const evp_pkey_asn1_method pqdsa_asn1_meth;
const evp_pkey_method* evp_pkey_pqdsa_pkey_meth();
/** The ML-DSA row for 994, 995 or 996; NULL otherwise. */
const evp_pkey_asn1_method* evp_pkey_asn1_for_pqdsa_nid(int nid);
/** Gives `key` the ML-DSA type with a new empty record of the set `nid`; reason 128 for another nid. */
int evp_pkey_assign_pqdsa(EVP_PKEY* key, int nid);
/** Releases the old buffers, then allocates zeroed public, private and seed buffers of the set. */
int pqdsa_key_init(pqdsa_key* key, const pqdsa_params* params);
/** The public key: exactly `public_key_len` bytes (reason 137). */
int pqdsa_key_set_public(pqdsa_key* key, const CBS* view);
/** The expanded private key (`private_key_len` bytes) and the public key rebuilt from it; no seed. */
int pqdsa_key_set_private(pqdsa_key* key, const CBS* view);
/** The key pair generated from a `keygen_seed_len`-byte seed, and the seed. */
int pqdsa_key_set_seed(pqdsa_key* key, const CBS* view);
/** A seed and an expanded private key that must make the same public key (reason 102 if not). */
int pqdsa_key_set_seed_and_private(pqdsa_key* key, const CBS* seed, const CBS* private_key);
/** Releases the three buffers and the record. NULL does nothing. */
void pqdsa_key_free(pqdsa_key* key);
/** Whether `key` is an ML-DSA key of a known set, which signs whole messages only. */
bool pqdsa_key_signs_messages(const EVP_PKEY* key);

// ---------------------------------------------------------------------------------------------
// What the post-quantum key types (ML-DSA, KEM) share: each key names one parameter set, chosen by
// the algorithm OID of its containers or by its context, and hands out its parts raw.

/** Pushes `reason` for library 14 (`common`) or library 6. */
void evp_pq_put_error(bool common, int reason);

/**
 * The set a post-quantum context works with: the one chosen on the context (the first field of its
 * data, `Data::params`), else that of its key when the key is of `type_id`. NULL after an error:
 * no context data is library 14 reason 67, no set at all reason 124.
 */
template <class Data, class Record>
auto evp_pq_context_set(const EVP_PKEY_CTX* ctx, int type_id) -> decltype(Data::params) {
    if (ctx == nullptr || ctx->data == nullptr) {
        evp_pq_put_error(true, 67);
        return nullptr;
    }
    auto params = static_cast<const Data*>(ctx->data)->params;
    const EVP_PKEY* key = ctx->key;
    if (params == nullptr && key != nullptr && key->key_type_id == type_id && key->key_data != nullptr) {
        params = static_cast<const Record*>(key->key_data)->params;
    }
    if (params == nullptr) evp_pq_put_error(false, 124);
    return params;
}

/**
 * Binds `out` to the parameter set its algorithm OID names, through `assign` (which installs a
 * fresh empty key record of that set); the algorithm parameters must be absent. The record, or
 * NULL after reason 102.
 */
void* evp_pq_select_set(EVP_PKEY* out, const CBS* oid, const CBS* params, int (*assign)(EVP_PKEY*, int));

/** The element at the front of a post-quantum privateKey OCTET STRING. */
enum class pq_private_form { seed, expanded, seed_and_expanded, malformed };
/**
 * Reads a [0] seed, an OCTET STRING expanded key or a SEQUENCE of both from the front of `key`
 * into `seed` and `expanded`; anything else, or a malformed element, is `malformed`.
 */
pq_private_form evp_pq_read_private(CBS* key, CBS* seed, CBS* expanded);
/** A PrivateKeyInfo whose privateKey holds the one element `tag` { bytes }; reason 105 on failure. */
int evp_pq_marshal_private(CBB* out, const std::uint8_t* oid, std::size_t oid_len, std::uint32_t tag,
                           const std::uint8_t* bytes, std::size_t length);
/**
 * Raw access to one part of `size` bytes: with `out` NULL its length, else a copy into a buffer at
 * least that long (reason 100 if shorter).
 */
int evp_pq_copy_out(const std::uint8_t* part, std::size_t size, std::uint8_t* out, std::size_t* length);
/**
 * `compare_public` of two keys given by their sets and public keys: 0 for different sets, -2 when
 * a public key is missing, else whether the `length` bytes are equal.
 */
int evp_pq_compare_public(const void* set_a, const std::uint8_t* public_a, const void* set_b,
                          const std::uint8_t* public_b, std::size_t length);

// ---------------------------------------------------------------------------------------------
// KEM

struct kem_params;

/**
 * The material of a KEM key: its parameter set and owned buffers of the set's lengths, or NULL.
 * A key imported from its expanded secret key alone has no public key and no seed.
 */
struct kem_key {
    const kem_params* params;
    std::uint8_t* public_key;
    std::uint8_t* secret_key;
    std::uint8_t* seed;
};

/** The KEM key type reports with the reason numbers of the ML-DSA type. */
namespace kem_reason = pqdsa_reason;

extern const evp_pkey_asn1_method kem_asn1_meth;
const evp_pkey_method* evp_pkey_kem_pkey_meth();
/** The KEM row for 988, 989 or 990; NULL otherwise. */
const evp_pkey_asn1_method* evp_pkey_asn1_for_kem_nid(int nid);
/** Gives `key` the KEM type with a new empty record of the set `nid`; reason 128 for another nid. */
int evp_pkey_kem_set_params(EVP_PKEY* key, int nid);
/** Releases the old buffers, sets `params` and allocates the public and secret key buffers. */
int kem_key_init(kem_key* key, const kem_params* params);
/**
 * The public key: a copy of `public_key_len` bytes, which must pass the modulus check of every
 * imported encapsulation key (reason 102 if not; the key is then unchanged).
 */
int kem_key_set_public(kem_key* key, const std::uint8_t* bytes);
/**
 * The expanded secret key alone: a copy of `secret_key_len` bytes whose embedded public key must
 * match the hash stored beside it (reason 102 if not; the key is then unchanged).
 */
int kem_key_set_secret(kem_key* key, const std::uint8_t* bytes);
/** The key pair generated from a `keygen_seed_len`-byte seed, and the seed. The key must be empty. */
int kem_key_set_from_seed(kem_key* key, const CBS* seed);
/** Releases the three buffers and the record. NULL does nothing. */
void kem_key_free(kem_key* key);

// ---------------------------------------------------------------------------------------------
// DSA and Diffie-Hellman

struct DSA;
struct DH;
struct bn_progress_cb;

extern const evp_pkey_asn1_method dsa_asn1_meth;
extern const evp_pkey_asn1_method dh_asn1_meth;
const evp_pkey_method* evp_pkey_dsa_pkey_meth();
const evp_pkey_method* evp_pkey_dh_pkey_meth();

/** Gives `key` the DSA type with `dsa` as its material (the key takes the reference); 0 for NULL, no record. */
int evp_pkey_assign_dsa(EVP_PKEY* key, DSA* dsa);
/** The same for a Diffie-Hellman key; NULL material is library 14, reason 67. */
int evp_pkey_bind_dh(EVP_PKEY* key, DH* dh);
/** The key's material when it is of that type, else NULL. */
DSA* evp_pkey_get0_dsa(const EVP_PKEY* key);
DH* evp_pkey_get0_dh(const EVP_PKEY* key);

/**
 * A progress record that reports through the context's progress callback, set up in `*storage`;
 * NULL when the context has no callback.
 */
bn_progress_cb* evp_pkey_ctx_progress_bridge(EVP_PKEY_CTX* ctx, bn_progress_cb* storage);
/**
 * A textual control number: base-10 digits only, at least one, at most 2147483647. 1 with the
 * value, 0 otherwise.
 */
int evp_ctrl_str_number(const char* text, int* out);

}  // namespace qel::lc
