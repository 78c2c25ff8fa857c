// Digests: SHA-256, SHA-384 and SHA-512 over the wrapper's digest contexts, and SHA-1 for the
// fingerprints the TLS library keeps of certificates.

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

namespace {

using bridge::DigestId;
using bridge::Hash;

void* digest_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    try {
        return new Hash(*static_cast<const Hash*>(ctx));
    } catch (...) {
        return nullptr;
    }
}

void digest_free(void* ctx) noexcept { delete static_cast<Hash*>(ctx); }

// Resets the context's Hash, so one context can digest message after message; the init parameters
// are ignored.
int digest_init(void* ctx, const OSSL_PARAM[]) noexcept {
    if (ctx == nullptr) return 0;
    static_cast<Hash*>(ctx)->reset();
    return 1;
}

// A null input is accepted only with a zero length, which makes it an empty update; the wrapper's
// boolean result becomes 1 or 0.
int digest_update(void* ctx, const unsigned char* in, size_t inl) noexcept {
    if (ctx == nullptr || (in == nullptr && inl != 0)) return 0;
    return static_cast<Hash*>(ctx)->update(octets(in, inl)) ? 1 : 0;
}

// Writes exactly the digest's output length taken from digest_info, never outsz bytes: for SHA-384
// that is 48, so a 32-byte buffer is refused before finish runs and nothing is written.
int digest_final(void* ctx, unsigned char* out, size_t* outl, size_t outsz) noexcept {
    if (ctx == nullptr || out == nullptr || outl == nullptr) return 0;
    Hash& hash = *static_cast<Hash*>(ctx);
    const std::size_t size = bridge::digest_info(hash.id()).output_len;
    if (outsz < size) return 0;
    hash.finish({out, size});
    *outl = size;
    return 1;
}

const OSSL_PARAM* digest_gettable_params(void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
        OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
        OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
        OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

// The same answers hold for every id, SHA-1 included: both lengths come from digest_info, none is
// reported as an extendable-output function, and the AlgorithmIdentifier parameters are reported
// absent.
int get_params(DigestId id, OSSL_PARAM params[]) noexcept {
    const bridge::DigestInfo info = bridge::digest_info(id);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, info.block_len) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, info.output_len) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF);
    if (p != nullptr && OSSL_PARAM_set_int(p, 0) != 1) return 0;
    // The SHA-2 AlgorithmIdentifiers carry absent parameters.
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT);
    if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
    return 1;
}

// Constructing a Hash may throw; the catch turns that into a null context instead of an exception
// leaving this noexcept function.
template <DigestId ID>
void* digest_new(void*) noexcept {
    try {
        return new Hash(ID);
    } catch (...) {
        return nullptr;
    }
}

template <DigestId ID>
int digest_get_params(OSSL_PARAM params[]) noexcept {
    return get_params(ID, params);
}

// One table per digest id. Only the constructor and get_params depend on ID; the other entries are
// shared and get the id from the Hash itself, as digest_final does.
template <DigestId ID>
const OSSL_DISPATCH DIGEST_FUNCTIONS[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, reinterpret_cast<void (*)()>(digest_new<ID>)},
    {OSSL_FUNC_DIGEST_INIT, reinterpret_cast<void (*)()>(digest_init)},
    {OSSL_FUNC_DIGEST_UPDATE, reinterpret_cast<void (*)()>(digest_update)},
    {OSSL_FUNC_DIGEST_FINAL, reinterpret_cast<void (*)()>(digest_final)},
    {OSSL_FUNC_DIGEST_FREECTX, reinterpret_cast<void (*)()>(digest_free)},
    {OSSL_FUNC_DIGEST_DUPCTX, reinterpret_cast<void (*)()>(digest_dup)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, reinterpret_cast<void (*)()>(digest_get_params<ID>)},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(digest_gettable_params)},
    {0, nullptr},
};

}  // namespace

// Each entry's first string lists the algorithm's names separated by colons, with its dotted
// object identifier last; the last string is the description.
const OSSL_ALGORITHM DIGESTS[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", PROPERTIES, DIGEST_FUNCTIONS<DigestId::Sha1>, "SHA-1"},
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", PROPERTIES, DIGEST_FUNCTIONS<DigestId::Sha256>, "SHA-256"},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2", PROPERTIES, DIGEST_FUNCTIONS<DigestId::Sha384>, "SHA-384"},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3", PROPERTIES, DIGEST_FUNCTIONS<DigestId::Sha512>, "SHA-512"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
