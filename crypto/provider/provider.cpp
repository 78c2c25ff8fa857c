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
    case OSSL_OP_KEYMGMT: return KEYMGMTS;
    case OSSL_OP_KEYEXCH: return KEYEXCHS;
    case OSSL_OP_SIGNATURE: return SIGNATURES;
    default: return nullptr;
    }
}

void teardown(void*) noexcept {}

/** One key-exchange group as the TLS library learns it: its registry name and code, key type and limits. */
struct Group {
    const char* name;
    const char* internal_name;
    unsigned int id;
    const char* algorithm;
    unsigned int security_bits;
    int min_tls;
};

constexpr int TLS1_2 = 0x0303;
constexpr int TLS1_3 = 0x0304;

// The groups the transport offers; the hybrid exists in TLS 1.3 only. The NIST names of the two
// curves are further entries for the same groups, so that group lists may use either name.
constexpr Group GROUPS[] = {
    {"X25519MLKEM768", "X25519MLKEM768", 0x11EC, "X25519MLKEM768", 192, TLS1_3},
    {"x25519", "X25519", 0x001D, "X25519", 128, TLS1_2},
    {"secp256r1", "prime256v1", 0x0017, "EC", 128, TLS1_2},
    {"P-256", "prime256v1", 0x0017, "EC", 128, TLS1_2},
    {"secp384r1", "secp384r1", 0x0018, "EC", 192, TLS1_2},
    {"P-384", "secp384r1", 0x0018, "EC", 192, TLS1_2},
};

int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) noexcept {
    if (capability == nullptr || std::strcmp(capability, "TLS-GROUP") != 0) return 0;
    for (const Group& g : GROUPS) {
        // Every group runs as a key agreement, the hybrid too (see the key management).
        unsigned int id = g.id, bits = g.security_bits, kem = 0;
        int min_tls = g.min_tls, max_tls = 0, no_dtls = -1;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(g.name), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL,
                                             const_cast<char*>(g.internal_name), 0),
            OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
            OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(g.algorithm), 0),
            OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &bits),
            OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &kem),
            OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
            OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
            OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &no_dtls),
            OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &no_dtls),
            OSSL_PARAM_construct_end(),
        };
        if (cb(params, arg) == 0) return 0;
    }
    return 1;
}

const OSSL_DISPATCH PROVIDER_FUNCTIONS[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, reinterpret_cast<void (*)()>(get_capabilities)},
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
