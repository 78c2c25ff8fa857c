// The provider's entry point and its answers to the core: what it is, and which algorithms each
// operation may fetch from it.

#include "qel_lc/provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto/provider/algorithms.h"

namespace qel::lc::provider {

namespace {

static_assert(std::strlen(RANDOM_GENERATOR) == std::strlen(RAND_NAME));

const OSSL_PARAM* gettable_params(void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

int get_params(void*, OSSL_PARAM params[]) noexcept {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "QEL-LC provider") != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "1.0") != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "built in") != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
    return 1;
}

const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) noexcept {
    *no_cache = 0;
    switch (operation) {
    case OSSL_OP_DIGEST: return DIGESTS;
    case OSSL_OP_MAC: return MACS;
    case OSSL_OP_KDF: return KDFS;
    case OSSL_OP_CIPHER: return CIPHERS;
    case OSSL_OP_RAND: return RANDS;
    default: return nullptr;
    }
}

void teardown(void*) noexcept {}

const OSSL_DISPATCH PROVIDER_FUNCTIONS[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query_operation)},
    {0, nullptr},
};

}  // namespace

int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provider_ctx) noexcept {
    // The provider keeps no state of its own: the library's state is process-wide or per thread.
    *out = PROVIDER_FUNCTIONS;
    static int context_marker = 0;
    *provider_ctx = &context_marker;
    return 1;
}

}  // namespace qel::lc::provider
