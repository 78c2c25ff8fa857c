// The ML-DSA key type: its key records (a parameter set and owned public, private and seed
// buffers), the functions that fill them from a public key, a seed, an expanded private key or
// both, and the operation table of its contexts. Every act on key material goes through the
// set's method record; the slots push no errors, so this layer reports their failures.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The largest accepted context string, the 255-byte limit of FIPS 204. The context buffer is sized
// to it.
constexpr std::size_t MAX_CONTEXT_STRING = 255;

/** Per-context data: the set (NULL: the key's) and the signing context string. */
struct pqdsa_pkey_ctx {
    const pqdsa_params* params;
    std::uint8_t context[MAX_CONTEXT_STRING];
    // Bytes of context in use. 0 means no context string, and context_string then returns NULL.
    std::uint64_t context_len;
};

void put_error(int reason) { QEL_LC_PUT_ERROR(lib::EVP, reason); }

// Takes the pointer by reference so the slot is nulled and can be released or replaced again
// later.
void release(std::uint8_t*& buffer) {
    OPENSSL_free(buffer);
    buffer = nullptr;
}

/** Owned copies; on failure nothing is allocated. */
std::uint8_t* copy_of(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint8_t*>(mem_dup(data, length));
}

// Frees the old buffer and takes ownership of fresh; the caller must not free fresh afterwards.
void replace(std::uint8_t*& slot, std::uint8_t* fresh) {
    OPENSSL_free(slot);
    slot = fresh;
}

pqdsa_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<pqdsa_pkey_ctx*>(ctx->data); }

pqdsa_key* record_of(const EVP_PKEY* key) {
    return key == nullptr || key->key_type_id != evp_pkey_type::PQDSA ? nullptr
                                                                      : static_cast<pqdsa_key*>(key->key_data);
}

/** The set a context works with: its own choice, else its key's. NULL after an error. */
const pqdsa_params* resolve_set(const EVP_PKEY_CTX* ctx) {
    return evp_pq_context_set<pqdsa_pkey_ctx, pqdsa_key>(ctx, evp_pkey_type::PQDSA);
}

enum class half { private_key, public_key };

/** The context key's record when it holds the half an operation needs; NULL after an error. */
const pqdsa_key* usable_key(const EVP_PKEY_CTX* ctx, half needed) {
    const pqdsa_key* record = record_of(ctx->key);
    if (record == nullptr) {
        put_error(pqdsa_reason::NO_MATCHING_KEY);
        return nullptr;
    }
    // Signing needs the private half and verification the public half; a record holding only the
    // other half is refused.
    if ((needed == half::private_key ? record->private_key : record->public_key) == nullptr) {
        put_error(evp_reason::NO_KEY_SET);
        return nullptr;
    }
    return record;
}

const std::uint8_t* context_string(const pqdsa_pkey_ctx* data) {
    return data->context_len == 0 ? nullptr : data->context;
}

int pqdsa_init(EVP_PKEY_CTX* ctx) {
    // Zeroed, so params is NULL and the context string is empty.
    auto* data = static_cast<pqdsa_pkey_ctx*>(mem_zalloc(sizeof(pqdsa_pkey_ctx)));
    if (data == nullptr) return 0;
    ctx->data = data;
    return 1;
}

void pqdsa_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

// The frame does not run `cleanup` after a failed copy, so the copy releases what it attached.
int pqdsa_pkey_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (!pqdsa_init(dst)) return 0;
    if (src->data == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        pqdsa_cleanup(dst);
        return 0;
    }
    // A byte copy is enough here: the record holds only a pointer to a constant parameter set and
    // an inline context buffer, so no owned buffer is shared.
    std::memcpy(dst->data, src->data, sizeof(pqdsa_pkey_ctx));
    return 1;
}

int pqdsa_generate_key(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    const pqdsa_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    auto* record = static_cast<pqdsa_key*>(mem_zalloc(sizeof(pqdsa_key)));
    if (record == nullptr) return 0;
    // pqdsa_key_init allocates the public, private and seed buffers, and keygen then fills all
    // three. If either step fails, the record is freed.
    if (!pqdsa_key_init(record, params) ||
        !params->method->keygen(record->public_key, record->private_key, record->seed)) {
        pqdsa_key_free(record);
        return 0;
    }
    if (!evp_pkey_assign(key, evp_pkey_type::PQDSA, record)) {
        pqdsa_key_free(record);
        return 0;
    }
    return 1;
}

// Checks shared by both signing slots, then `signs` (private key) writes the signature. A NULL
// `sig` only reports the size.
template <class Signs>
int sign_with(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, bool takes_mu, std::size_t mu_len,
              Signs signs) {
    // A NULL sig_len is refused first, then a size query is answered before any key is looked up.
    // This lets sizing work on a keyless context that has a chosen set.
    if (sig_len == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const pqdsa_params* params = resolve_set(ctx);
    if (params == nullptr) return 0;
    if (sig == nullptr) {
        *sig_len = params->signature_len;
        return 1;
    }
    // A larger buffer is accepted; sig_len itself is passed on to the method.
    if (*sig_len < params->signature_len) {
        put_error(evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    const pqdsa_key* record = usable_key(ctx, half::private_key);
    if (record == nullptr) return 0;
    if (takes_mu && data_of(ctx)->context_len != 0) {
        put_error(evp_reason::INVALID_OPERATION);  // mu already covers a context string
        return 0;
    }
    // mu must be exactly the set's mu length.
    if (takes_mu && mu_len != params->mu_len) {
        put_error(pqdsa_reason::INVALID_LENGTH);
        return 0;
    }
    if (!signs(params->method, record->private_key)) {
        put_error(pqdsa_reason::OPERATION_FAILED);
        return 0;
    }
    return 1;
}

int pqdsa_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* mu, std::size_t mu_len) {
    // The lambda captures sig, sig_len and mu by reference and hands them to the set's mu signing
    // slot.
    return sign_with(ctx, sig, sig_len, true, mu_len, [&](const pqdsa_method* method, const std::uint8_t* key) {
        return method->sign_with_mu(key, sig, sig_len, mu, mu_len) == 1;
    });
}

int pqdsa_sign_message(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* msg,
                       std::size_t msg_len) {
    return sign_with(ctx, sig, sig_len, false, 0, [&](const pqdsa_method* method, const std::uint8_t* key) {
        const pqdsa_pkey_ctx* data = data_of(ctx);
        // The context string stored by SET_CONTEXT goes to the method, as NULL with length 0 when
        // none is set.
        return method->sign_with_context(key, sig, sig_len, msg, msg_len, context_string(data), data->context_len) == 1;
    });
}

// Checks shared by both verification slots, then `accepts` (public key) decides; every refusal of
// the signature itself is reason 131.
template <class Accepts>
int verify_with(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, bool takes_mu, std::size_t mu_len,
                Accepts accepts) {
    // A NULL signature is a missing parameter, reported apart from a signature that fails.
    if (sig == nullptr) {
        put_error(evp_reason::MISSING_PARAMETERS);
        return 0;
    }
    const pqdsa_params* params = resolve_set(ctx);
    // The key is looked up only when a set resolves, so a bad context pushes at most one of these
    // errors.
    const pqdsa_key* record = params == nullptr ? nullptr : usable_key(ctx, half::public_key);
    if (record == nullptr) return 0;
    if (takes_mu && data_of(ctx)->context_len != 0) {
        put_error(evp_reason::INVALID_OPERATION);
        return 0;
    }
    if (takes_mu && mu_len != params->mu_len) {
        put_error(pqdsa_reason::INVALID_LENGTH);
        return 0;
    }
    // A wrong signature length is reported as a bad signature without calling the method, the same
    // as a signature the method rejects.
    if (sig_len != params->signature_len || !accepts(params->method, record->public_key)) {
        put_error(pqdsa_reason::BAD_SIGNATURE);
        return 0;
    }
    return 1;
}

int pqdsa_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* mu,
                 std::size_t mu_len) {
    return verify_with(ctx, sig, sig_len, true, mu_len, [&](const pqdsa_method* method, const std::uint8_t* key) {
        return method->verify_with_mu(key, sig, sig_len, mu, mu_len) == 1;
    });
}

int pqdsa_verify_message(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* msg,
                         std::size_t msg_len) {
    return verify_with(ctx, sig, sig_len, false, 0, [&](const pqdsa_method* method, const std::uint8_t* key) {
        const pqdsa_pkey_ctx* data = data_of(ctx);
        return method->verify_with_context(key, sig, sig_len, msg, msg_len, context_string(data), data->context_len) ==
               1;
    });
}

int pqdsa_control(EVP_PKEY_CTX* ctx, int command, int /*int_arg*/, void* ptr_arg) {
    if (ctx == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    pqdsa_pkey_ctx* data = data_of(ctx);
    auto* view = static_cast<CBS*>(ptr_arg);
    switch (command) {
    case evp_pkey_ctrl::SET_CONTEXT: {
        // Refuses a view longer than the buffer, or a non-empty view with no data. An empty view
        // with NULL data is allowed and clears the context.
        if (view == nullptr || data == nullptr || view->len > MAX_CONTEXT_STRING ||
            (view->len != 0 && view->data == nullptr)) {
            put_error(pqdsa_reason::INVALID_CONTEXT_OR_SEED);
            return 0;
        }
        // The whole buffer is wiped first, so no bytes of a longer earlier context remain behind a
        // shorter one.
        mem_cleanse(data->context, sizeof(data->context));
        if (view->len != 0) std::memcpy(data->context, view->data, view->len);
        data->context_len = view->len;
        return 1;
    }
    case evp_pkey_ctrl::GET_CONTEXT:
        if (view == nullptr || data == nullptr) return 0;
        // The view points into this context's own buffer. It stays valid only while the context
        // lives and its string is not reset.
        cbs_init_view(view, context_string(data), data->context_len);
        return 1;
    default: put_error(evp_reason::COMMAND_NOT_SUPPORTED); return 0;
    }
}

const evp_pkey_method PQDSA_PKEY_METH = {
    .key_type_id = evp_pkey_type::PQDSA,
    .init = pqdsa_init,
    .copy = pqdsa_pkey_copy,
    .cleanup = pqdsa_cleanup,
    .generate_key = pqdsa_generate_key,
    .sign = pqdsa_sign,
    .sign_message = pqdsa_sign_message,
    .verify = pqdsa_verify,
    .verify_message = pqdsa_verify_message,
    .control = pqdsa_control,
};

// Allocates the buffers a new key value needs; all or none.
bool allocate(const pqdsa_params* params, std::uint8_t** public_key, std::uint8_t** private_key) {
    *public_key = static_cast<std::uint8_t*>(mem_zalloc(params->public_key_len));
    *private_key = static_cast<std::uint8_t*>(mem_zalloc(params->private_key_len));
    // On failure both are freed (either may be NULL), and the caller must not use the pointers.
    if (*public_key != nullptr && *private_key != nullptr) return true;
    OPENSSL_free(*public_key);
    OPENSSL_free(*private_key);
    return false;
}

// Fills fresh public and private buffers of the key's set with `derive`; on success they replace
// the key's own, otherwise the key is unchanged (reason 102).
template <class Derive>
bool install_pair(pqdsa_key* key, Derive derive) {
    std::uint8_t *public_key, *private_key;
    // The new pair is derived in separate buffers, so a failing derive leaves the key's current
    // pair intact.
    if (!allocate(key->params, &public_key, &private_key)) return false;
    if (!derive(public_key, private_key)) {
        OPENSSL_free(public_key);
        OPENSSL_free(private_key);
        put_error(evp_reason::DECODE_ERROR);
        return false;
    }
    replace(key->public_key, public_key);
    replace(key->private_key, private_key);
    return true;
}

bool has_length(const CBS* view, std::uint64_t length) {
    // A NULL view and a length mismatch give the same invalid-length error.
    if (view != nullptr && cbs_remaining_len(view) == length) return true;
    put_error(pqdsa_reason::INVALID_LENGTH);
    return false;
}

}  // namespace

const evp_pkey_method* evp_pkey_pqdsa_pkey_meth() { return &PQDSA_PKEY_METH; }

const evp_pkey_asn1_method* evp_pkey_asn1_for_pqdsa_nid(int nid) {
    // Every set that pqdsa_params_by_nid knows shares one ASN.1 method; an unknown nid gets NULL.
    return pqdsa_params_by_nid(nid) != nullptr ? &pqdsa_asn1_meth : nullptr;
}

int evp_pkey_assign_pqdsa(EVP_PKEY* key, int nid) {
    const pqdsa_params* params = pqdsa_params_by_nid(nid);
    if (params == nullptr) {
        put_error(evp_reason::UNSUPPORTED_ALGORITHM);
        return 0;
    }
    auto* record = static_cast<pqdsa_key*>(mem_zalloc(sizeof(pqdsa_key)));
    if (record == nullptr) return 0;
    // The record carries only its set; buffers come from pqdsa_key_init or the set functions.
    record->params = params;
    if (!evp_pkey_assign(key, evp_pkey_type::PQDSA, record)) {
        pqdsa_key_free(record);
        return 0;
    }
    return 1;
}

int pqdsa_key_init(pqdsa_key* key, const pqdsa_params* params) {
    // Old buffers are freed first, so a record can be reinitialised without leaking.
    release(key->public_key);
    release(key->private_key);
    release(key->seed);
    key->params = params;
    std::uint8_t* seed = static_cast<std::uint8_t*>(mem_zalloc(params->keygen_seed_len));
    // The seed is allocated first and attached last. A failure leaves all three slots NULL and
    // params cleared.
    if (seed == nullptr || !allocate(params, &key->public_key, &key->private_key)) {
        OPENSSL_free(seed);
        key->public_key = key->private_key = nullptr;
        key->params = nullptr;
        return 0;
    }
    key->seed = seed;
    return 1;
}

int pqdsa_key_set_public(pqdsa_key* key, const CBS* view) {
    // Only the length is checked here; the bytes are copied as given, and the private key and seed
    // are left as they were.
    if (!has_length(view, key->params->public_key_len)) return 0;
    std::uint8_t* copy = copy_of(cbs_data_ptr(view), cbs_remaining_len(view));
    if (copy == nullptr) return 0;
    replace(key->public_key, copy);
    return 1;
}

int pqdsa_key_set_private(pqdsa_key* key, const CBS* view) {
    const pqdsa_params* params = key->params;
    // The private key is copied into the fresh buffer and the public key is recomputed from it, so
    // the stored pair always matches.
    if (!has_length(view, params->private_key_len)) return 0;
    const bool installed = install_pair(key, [&](std::uint8_t* public_key, std::uint8_t* private_key) {
        std::memcpy(private_key, cbs_data_ptr(view), params->private_key_len);
        return params->method->public_from_private(public_key, private_key) == 1;
    });
    if (!installed) return 0;
    // The old seed is released because it did not produce the new private key.
    release(key->seed);
    return 1;
}

int pqdsa_key_set_seed(pqdsa_key* key, const CBS* view) {
    const pqdsa_params* params = key->params;
    if (!has_length(view, params->keygen_seed_len)) return 0;
    std::uint8_t* seed = copy_of(cbs_data_ptr(view), params->keygen_seed_len);
    // The seed copy stays outside the record until derivation succeeds, and is freed if it fails.
    if (seed == nullptr) {
        put_error(evp_reason::DECODE_ERROR);
        return 0;
    }
    const bool installed = install_pair(key, [&](std::uint8_t* public_key, std::uint8_t* private_key) {
        return params->method->keygen_from_seed(public_key, private_key, seed) == 1;
    });
    if (!installed) {
        OPENSSL_free(seed);
        return 0;
    }
    replace(key->seed, seed);
    return 1;
}

int pqdsa_key_set_seed_and_private(pqdsa_key* key, const CBS* seed_view, const CBS* private_view) {
    const pqdsa_params* params = key->params;
    if (!has_length(seed_view, params->keygen_seed_len) || !has_length(private_view, params->private_key_len)) {
        return 0;
    }
    // Two scratch records of the same set, one derived from the seed and one from the private key,
    // so the inputs are checked against each other before key is touched.
    pqdsa_key from_seed{params, nullptr, nullptr, nullptr};
    pqdsa_key from_private{params, nullptr, nullptr, nullptr};
    // && skips the private derivation when the seed step fails. Each set function pushes its own
    // error, so DECODE_ERROR is added below only for a mismatch.
    const bool derived =
        pqdsa_key_set_seed(&from_seed, seed_view) && pqdsa_key_set_private(&from_private, private_view);
    // Both halves must describe one key pair: the public keys they make are compared in full.
    const bool same =
        derived && mem_ct_compare(from_seed.public_key, from_private.public_key, params->public_key_len) == 0;
    if (!same) {
        if (derived) put_error(evp_reason::DECODE_ERROR);
        release(from_seed.public_key);
        release(from_seed.private_key);
        release(from_seed.seed);
        release(from_private.public_key);
        release(from_private.private_key);
        return 0;
    }
    // The kept pair is the one derived from the given private key, and the seed comes from
    // from_seed. from_private never holds a seed, because pqdsa_key_set_private releases it.
    replace(key->public_key, from_private.public_key);
    replace(key->private_key, from_private.private_key);
    replace(key->seed, from_seed.seed);
    release(from_seed.public_key);
    release(from_seed.private_key);
    return 1;
}

void pqdsa_key_free(pqdsa_key* key) {
    if (key == nullptr) return;
    OPENSSL_free(key->public_key);
    OPENSSL_free(key->private_key);
    OPENSSL_free(key->seed);
    OPENSSL_free(key);
}

bool pqdsa_key_signs_messages(const EVP_PKEY* key) {
    const pqdsa_key* record = record_of(key);
    // True only for a record whose set is still found by its nid.
    return record != nullptr && record->params != nullptr && pqdsa_params_by_nid(record->params->nid) != nullptr;
}

}  // namespace qel::lc
