// The KEM key type: its key records (a parameter set and owned public key, secret key and seed
// buffers), the functions that create and fill them, and the operation table of its contexts: key
// generation, fresh or from a seed, encapsulation and decapsulation. Every act on key material
// goes through the set's method record; the method pushes no errors, so this layer reports them.

#include <cstdlib>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/internal.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

/** Per-context data: the set chosen for a keyless context (NULL: the key's). */
struct kem_pkey_ctx {
    const kem_params* params;
};

void put_error(int reason) { QEL_LC_PUT_ERROR(lib::EVP, reason); }

// Takes the pointer by reference so the slot is nulled. kem_key_init and kem_key_free can then run
// over it again without freeing twice.
void release(std::uint8_t*& buffer) {
    OPENSSL_free(buffer);
    buffer = nullptr;
}

const kem_key* record_of(const EVP_PKEY* key) {
    // A key of another type yields NULL, the same as no key, so callers report one missing-key
    // error for both.
    return key == nullptr || key->key_type_id != evp_pkey_type::KEM ? nullptr
                                                                    : static_cast<const kem_key*>(key->key_data);
}

const kem_params* resolve_set(const EVP_PKEY_CTX* ctx) {
    return evp_pq_context_set<kem_pkey_ctx, kem_key>(ctx, evp_pkey_type::KEM);
}

enum class half { public_key, secret_key };

/** The context key's record when it holds the half an operation needs; NULL after an error. */
const kem_key* usable_key(const EVP_PKEY_CTX* ctx, half needed) {
    // A record with no params has not been given a set and counts as no key.
    const kem_key* record = record_of(ctx->key);
    if (record == nullptr || record->params == nullptr) {
        put_error(kem_reason::NO_MATCHING_KEY);
        return nullptr;
    }
    // Only the needed half is checked: encapsulation works with a public-only key, while
    // decapsulation needs the secret key.
    if ((needed == half::public_key ? record->public_key : record->secret_key) == nullptr) {
        put_error(evp_reason::NO_KEY_SET);
        return nullptr;
    }
    return record;
}

int kem_init(EVP_PKEY_CTX* ctx) {
    // Zeroed, so params starts NULL and the key's set is used until evp_pkey_ctx_kem_set_params
    // picks one.
    auto* data = static_cast<kem_pkey_ctx*>(mem_zalloc(sizeof(kem_pkey_ctx)));
    if (data == nullptr) return 0;
    ctx->data = data;
    return 1;
}

void kem_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

/** A new record of `params` filled from `seed`, handed to `key`; on failure `key` is untouched. */
int install_generated(EVP_PKEY* key, const kem_params* params, const std::uint8_t* seed) {
    // The record is built fully before evp_pkey_assign, so a failure frees only the new record.
    auto* record = static_cast<kem_key*>(mem_zalloc(sizeof(kem_key)));
    if (record == nullptr) return 0;
    record->params = params;
    CBS view;
    // The view covers exactly keypair_seed_len bytes, the length kem_key_set_from_seed demands.
    cbs_init_view(&view, seed, params->keypair_seed_len);
    if (!kem_key_set_from_seed(record, &view) || !evp_pkey_assign(key, evp_pkey_type::KEM, record)) {
        kem_key_free(record);
        return 0;
    }
    return 1;
}

int kem_generate_key(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    const kem_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    // Every ML-KEM set draws a 64-byte seed (FIPS 203 d || z); another length is a broken record.
    std::uint8_t seed[64];
    if (params->keypair_seed_len != sizeof(seed)) std::abort();
    // The seed is wiped right after use, whether install succeeded or not, since it alone
    // determines the key pair.
    rand_bytes(seed, sizeof(seed));
    const int ok = install_generated(key, params, seed);
    mem_cleanse(seed, sizeof(seed));
    return ok;
}

int kem_generate_key_from_seed(EVP_PKEY_CTX* ctx, EVP_PKEY* key, std::uint8_t* seed, std::size_t* seed_len) {
    const kem_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    if (seed_len == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    // A NULL seed is a size query: it reports the set's seed length and generates nothing.
    if (seed == nullptr) {
        *seed_len = params->keypair_seed_len;
        return 1;
    }
    // The seed length must match exactly; a longer buffer is refused, not truncated.
    if (*seed_len != params->keypair_seed_len) {
        put_error(kem_reason::INVALID_CONTEXT_OR_SEED);
        return 0;
    }
    return install_generated(key, params, seed);
}

/** Whether both outputs have room for the set's ciphertext and secret (reason 100 if not). */
bool outputs_fit(const kem_params* params, std::size_t ciphertext_len, std::size_t secret_len) {
    // Larger buffers are accepted; only too-small ones fail.
    if (ciphertext_len >= params->ciphertext_len && secret_len >= params->shared_secret_len) return true;
    put_error(evp_reason::BUFFER_TOO_SMALL);
    return false;
}

int kem_encapsulate_with_seed(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                              std::uint8_t* shared_secret, std::size_t* shared_secret_len, std::uint8_t* seed,
                              std::size_t* seed_len) {
    const kem_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    if (ciphertext_len == nullptr || shared_secret_len == nullptr || seed_len == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    // All three outputs NULL is a size query. Any other mix of NULL and non-NULL is refused, so no
    // output is left half written.
    if (ciphertext == nullptr && shared_secret == nullptr && seed == nullptr) {
        *ciphertext_len = params->ciphertext_len;
        *shared_secret_len = params->shared_secret_len;
        *seed_len = params->encapsulation_seed_len;
        return 1;
    }
    if (ciphertext == nullptr || shared_secret == nullptr || seed == nullptr) {
        put_error(evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    // Buffer and seed sizes are checked before the key, so a wrong size is reported even on a
    // context with no usable key.
    if (!outputs_fit(params, *ciphertext_len, *shared_secret_len)) return 0;
    if (*seed_len != params->encapsulation_seed_len) {
        put_error(kem_reason::INVALID_CONTEXT_OR_SEED);
        return 0;
    }
    // Encapsulation needs only the public half of the record.
    const kem_key* record = usable_key(ctx, half::public_key);
    if (record == nullptr) return 0;
    if (!params->method->encapsulate_with_seed(ciphertext, ciphertext_len, shared_secret, shared_secret_len,
                                               record->public_key, seed)) {
        put_error(kem_reason::OPERATION_FAILED);
        return 0;
    }
    return 1;
}

int kem_encapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* ciphertext, std::size_t* ciphertext_len,
                    std::uint8_t* shared_secret, std::size_t* shared_secret_len) {
    const kem_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    if (ciphertext_len == nullptr || shared_secret_len == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    // Same size-query rule as the seeded form, over two outputs.
    if (ciphertext == nullptr && shared_secret == nullptr) {
        *ciphertext_len = params->ciphertext_len;
        *shared_secret_len = params->shared_secret_len;
        return 1;
    }
    if (ciphertext == nullptr || shared_secret == nullptr) {
        put_error(evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    if (!outputs_fit(params, *ciphertext_len, *shared_secret_len)) return 0;
    const kem_key* record = usable_key(ctx, half::public_key);
    if (record == nullptr) return 0;
    if (!params->method->encapsulate(ciphertext, ciphertext_len, shared_secret, shared_secret_len,
                                     record->public_key)) {
        put_error(kem_reason::OPERATION_FAILED);
        return 0;
    }
    return 1;
}

// A ciphertext that does not check out still decapsulates, to the implicit-rejection secret; only
// a wrong length or a missing secret key is an error.
int kem_decapsulate(EVP_PKEY_CTX* ctx, std::uint8_t* shared_secret, std::size_t* shared_secret_len,
                    const std::uint8_t* ciphertext, std::size_t ciphertext_len) {
    const kem_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    if (shared_secret_len == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    if (shared_secret == nullptr) {
        *shared_secret_len = params->shared_secret_len;
        return 1;
    }
    if (ciphertext == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    // The ciphertext must be exactly the set's length, while the secret buffer may be larger.
    if (ciphertext_len != params->ciphertext_len || *shared_secret_len < params->shared_secret_len) {
        put_error(kem_reason::INVALID_LENGTH);
        return 0;
    }
    const kem_key* record = usable_key(ctx, half::secret_key);
    if (record == nullptr) return 0;
    if (!params->method->decapsulate(shared_secret, shared_secret_len, ciphertext, record->secret_key)) {
        put_error(kem_reason::OPERATION_FAILED);
        return 0;
    }
    return 1;
}

const evp_pkey_method KEM_PKEY_METH = {
    .key_type_id = evp_pkey_type::KEM,
    .init = kem_init,
    .cleanup = kem_cleanup,
    .generate_key = kem_generate_key,
    .generate_key_from_seed = kem_generate_key_from_seed,
    .encapsulate_with_seed = kem_encapsulate_with_seed,
    .encapsulate = kem_encapsulate,
    .decapsulate = kem_decapsulate,
};

/** A copy of `length` bytes into a fresh buffer that replaces `slot`; false (nothing changed) when allocation fails. */
bool replace_with_copy(std::uint8_t*& slot, const std::uint8_t* bytes, std::size_t length) {
    // Copying first means a failed allocation leaves the old buffer in place.
    auto* copy = static_cast<std::uint8_t*>(mem_dup(bytes, length));
    if (copy == nullptr) return false;
    OPENSSL_free(slot);
    slot = copy;
    return true;
}

}  // namespace

const evp_pkey_method* evp_pkey_kem_pkey_meth() { return &KEM_PKEY_METH; }

const evp_pkey_asn1_method* evp_pkey_asn1_for_kem_nid(int nid) {
    // Every set that kem_params_by_nid knows shares one ASN.1 method; an unknown nid gets NULL.
    return kem_params_by_nid(nid) != nullptr ? &kem_asn1_meth : nullptr;
}

int evp_pkey_kem_set_params(EVP_PKEY* key, int nid) {
    const kem_params* params = kem_params_by_nid(nid);
    if (params == nullptr) {
        put_error(evp_reason::UNSUPPORTED_ALGORITHM);
        return 0;
    }
    // The record gets its set but no key buffers, so usable_key refuses it until a key half is
    // stored.
    auto* record = static_cast<kem_key*>(mem_zalloc(sizeof(kem_key)));
    if (record == nullptr) return 0;
    record->params = params;
    if (!evp_pkey_assign(key, evp_pkey_type::KEM, record)) {
        kem_key_free(record);
        return 0;
    }
    return 1;
}

EVP_PKEY* evp_pkey_kem_new_raw_public_key(int nid, const std::uint8_t* in, std::size_t length) {
    if (in == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return nullptr;
    }
    EVP_PKEY* key = evp_pkey_new();
    if (key == nullptr || !evp_pkey_kem_set_params(key, nid)) {
        evp_pkey_free(key);
        return nullptr;
    }
    auto* record = static_cast<kem_key*>(key->key_data);
    // The input length must equal the set's encapsulation key length. Every failure after creation
    // frees the whole new key.
    if (length != record->params->encaps_key_len) {
        put_error(kem_reason::INVALID_LENGTH);
        evp_pkey_free(key);
        return nullptr;
    }
    if (!kem_key_set_public(record, in)) {
        evp_pkey_free(key);
        return nullptr;
    }
    return key;
}

int evp_pkey_ctx_kem_set_params(EVP_PKEY_CTX* ctx, int nid) {
    if (ctx == nullptr || ctx->data == nullptr) {
        put_error(reason::NULL_ARGUMENT);
        return 0;
    }
    // A context with a key works with the key's set; choosing another would size buffers wrongly.
    if (ctx->key != nullptr) {
        put_error(evp_reason::INVALID_OPERATION);
        return 0;
    }
    const kem_params* params = kem_params_by_nid(nid);
    if (params == nullptr) {
        put_error(evp_reason::UNSUPPORTED_ALGORITHM);
        return 0;
    }
    static_cast<kem_pkey_ctx*>(ctx->data)->params = params;
    return 1;
}

int kem_key_init(kem_key* key, const kem_params* params) {
    // Old buffers are freed first, so reinitialising a record does not leak. The seed is freed but
    // not reallocated, since only kem_key_set_from_seed stores one.
    release(key->public_key);
    release(key->secret_key);
    release(key->seed);
    key->params = params;
    key->public_key = static_cast<std::uint8_t*>(mem_zalloc(params->encaps_key_len));
    key->secret_key = static_cast<std::uint8_t*>(mem_zalloc(params->decaps_key_len));
    // On a failed allocation both buffers are freed and params is cleared, leaving the record like
    // one never given a set.
    if (key->public_key == nullptr || key->secret_key == nullptr) {
        release(key->public_key);
        release(key->secret_key);
        key->params = nullptr;
        return 0;
    }
    return 1;
}

int kem_key_set_public(kem_key* key, const std::uint8_t* bytes) {
    // Reads encaps_key_len bytes from bytes, so key->params must be set and bytes must hold that
    // many.
    const kem_params* params = key->params;
    // FIPS 203 section 7.2: every encoded coefficient of an encapsulation key is below q.
    if (!kem_check_encaps_key(params, bytes, params->encaps_key_len)) {
        put_error(evp_reason::DECODE_ERROR);
        return 0;
    }
    // The old public key survives if validation or the copy fails.
    return replace_with_copy(key->public_key, bytes, params->encaps_key_len);
}

int kem_key_set_secret(kem_key* key, const std::uint8_t* bytes) {
    const kem_params* params = key->params;
    // FIPS 203 section 7.3: the hash stored in a decapsulation key is that of its encapsulation key.
    if (!kem_check_decaps_key(params, bytes, params->decaps_key_len)) {
        put_error(evp_reason::DECODE_ERROR);
        return 0;
    }
    return replace_with_copy(key->secret_key, bytes, params->decaps_key_len);
}

int kem_key_set_from_seed(kem_key* key, const CBS* seed) {
    if (key == nullptr || seed == nullptr || key->params == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    // Only a record with no key buffers can be seeded, so an existing key is never overwritten.
    if (key->public_key != nullptr || key->secret_key != nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::WRONG_STATE);
        return 0;
    }
    const kem_params* params = key->params;
    if (cbs_remaining_len(seed) != params->keypair_seed_len) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
        return 0;
    }
    if (!kem_key_init(key, params)) return 0;
    // These pass the buffer sizes that kem_key_init just allocated.
    std::size_t public_len = params->encaps_key_len, secret_len = params->decaps_key_len;
    if (!params->method->keypair_from_seed(key->public_key, &public_len, key->secret_key, &secret_len,
                                           cbs_data_ptr(seed))) {
        put_error(kem_reason::OPERATION_FAILED);
        release(key->public_key);
        release(key->secret_key);
        return 0;
    }
    // The seed is stored only after the pair is made, so a record holding a seed also holds the
    // keys made from it.
    key->seed = static_cast<std::uint8_t*>(mem_dup(cbs_data_ptr(seed), params->keypair_seed_len));
    if (key->seed == nullptr) {
        release(key->public_key);
        release(key->secret_key);
        key->params = nullptr;
        return 0;
    }
    return 1;
}

void kem_key_free(kem_key* key) {
    // NULL is accepted, so error paths can free without checking first.
    if (key == nullptr) return;
    OPENSSL_free(key->public_key);
    OPENSSL_free(key->secret_key);
    OPENSSL_free(key->seed);
    OPENSSL_free(key);
}

}  // namespace qel::lc
