// The library context's random source: the library's per-thread generator, which reseeds itself
// and ends the process rather than fail. It needs no parent and no lock of its own, so the
// parent, locking and reseed requests of the context's generator chain are accepted and ignored.

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <openssl/evp.h>

#include <new>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

namespace {

// The highest strength a caller may request, here 256. MAX_REQUEST is 1 << 16 = 65536 bytes, which
// is only reported to the core; generate does not check outlen against it.
constexpr unsigned int STRENGTH = 256;
constexpr std::size_t MAX_REQUEST = 1 << 16;

// The lifecycle state is the only thing a context tracks. The bytes themselves come from the
// library's generator.
struct RandCtx {
    int state = EVP_RAND_STATE_UNINITIALISED;
};

void* rand_new(void*, void*, const OSSL_DISPATCH*) noexcept { return new (std::nothrow) RandCtx; }

void rand_free(void* ctx) noexcept { delete static_cast<RandCtx*>(ctx); }

// Prediction resistance and personalization input are ignored. Only the strength is checked: a
// request for 128 succeeds and one for 384 fails.
int rand_instantiate(void* ctx, unsigned int strength, int, const unsigned char*, size_t, const OSSL_PARAM[]) noexcept {
    if (ctx == nullptr || strength > STRENGTH) return 0;
    static_cast<RandCtx*>(ctx)->state = EVP_RAND_STATE_READY;
    return 1;
}

// Returns the context to uninitialised, so generate fails until instantiate is called again.
int rand_uninstantiate(void* ctx) noexcept {
    if (ctx == nullptr) return 0;
    static_cast<RandCtx*>(ctx)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

// Only a ready context with a strength of at most 256 generates. Prediction resistance and
// additional input are ignored. A null `out` is accepted only with zero length. After the fill the
// call always reports success.
int rand_generate(void* ctx, unsigned char* out, size_t outlen, unsigned int strength, int, const unsigned char*,
                  size_t) noexcept {
    if (ctx == nullptr || (out == nullptr && outlen != 0) || strength > STRENGTH) return 0;
    if (static_cast<RandCtx*>(ctx)->state != EVP_RAND_STATE_READY) return 0;
    bridge::random_fill({out, outlen});
    return 1;
}

// Reseed requests, with any entropy or additional input, are accepted and dropped.
int rand_reseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) noexcept { return 1; }

// Locking is accepted without doing anything, since the context holds nothing but its state.
int rand_enable_locking(void*) noexcept { return 1; }
int rand_lock(void*) noexcept { return 1; }
void rand_unlock(void*) noexcept {}

// Strength and maximum request are fixed constants, and only the state reflects the context.
int rand_get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != nullptr && OSSL_PARAM_set_int(p, static_cast<RandCtx*>(ctx)->state) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p != nullptr && OSSL_PARAM_set_uint(p, STRENGTH) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, MAX_REQUEST) != 1) return 0;
    return 1;
}

const OSSL_PARAM* rand_gettable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

// No settable parameters exist, so any params are accepted and ignored.
int rand_set_ctx_params(void*, const OSSL_PARAM[]) noexcept { return 1; }

const OSSL_PARAM* rand_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_END};
    return TABLE;
}

const OSSL_DISPATCH RAND_FUNCTIONS[] = {
    {OSSL_FUNC_RAND_NEWCTX, reinterpret_cast<void (*)()>(rand_new)},
    {OSSL_FUNC_RAND_FREECTX, reinterpret_cast<void (*)()>(rand_free)},
    {OSSL_FUNC_RAND_INSTANTIATE, reinterpret_cast<void (*)()>(rand_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, reinterpret_cast<void (*)()>(rand_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, reinterpret_cast<void (*)()>(rand_generate)},
    {OSSL_FUNC_RAND_RESEED, reinterpret_cast<void (*)()>(rand_reseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, reinterpret_cast<void (*)()>(rand_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, reinterpret_cast<void (*)()>(rand_lock)},
    {OSSL_FUNC_RAND_UNLOCK, reinterpret_cast<void (*)()>(rand_unlock)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(rand_get_ctx_params)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(rand_gettable_ctx_params)},
    {OSSL_FUNC_RAND_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(rand_set_ctx_params)},
    {OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(rand_settable_ctx_params)},
    {0, nullptr},
};

}  // namespace

// The single generator entry is registered under RANDOM_GENERATOR with the provider's properties.
const OSSL_ALGORITHM RANDS[] = {
    {RANDOM_GENERATOR, PROPERTIES, RAND_FUNCTIONS, "the library's per-thread random generator"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
