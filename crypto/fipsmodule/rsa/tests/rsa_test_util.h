#pragma once

// Shared pieces of the RSA tests: keys from the reference library (a few per size, made once per
// test program), parsing into our key objects, digests and error codes.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/mem/mem.h"
#include "crypto/test_support/oracle_rsa.h"
#include "qel_lc/evp.h"
#include "qel_lc/rsa.h"

namespace qel::lc::testing {

using bytes = std::vector<std::uint8_t>;

/** A PKCS#8 RSA key of `bits` bits from the reference library, the same one for every caller. */
inline const bytes& reference_key(int bits) {
    static std::mutex lock;
    static std::map<int, bytes> keys;
    std::lock_guard<std::mutex> guard(lock);
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, oracle::rsa_generate_pkcs8(bits).value_or(bytes{})).first;
    return it->second;
}

inline EVP_PKEY* parse_private(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    EVP_PKEY* key = evp_parse_private_key_der(&cbs);
    if (key != nullptr && cbs_remaining_len(&cbs) != 0) {
        evp_pkey_free(key);
        return nullptr;
    }
    return key;
}

inline EVP_PKEY* parse_public(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    EVP_PKEY* key = evp_parse_public_key_der(&cbs);
    if (key != nullptr && cbs_remaining_len(&cbs) != 0) {
        evp_pkey_free(key);
        return nullptr;
    }
    return key;
}

/**
 * Encryption, decryption and recovery have no starting function in the key layer (their codes only
 * select control commands): tests start them by setting the operation and call the table's slot.
 */
inline EVP_PKEY_CTX* context_for(EVP_PKEY* key, int operation) {
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    if (ctx != nullptr) ctx->operation = operation;
    return ctx;
}

inline RSA* rsa_of(EVP_PKEY* key) { return static_cast<RSA*>(key->key_data); }

inline bytes sha(const EVP_MD* md, const bytes& data) {
    bytes out(EVP_MD_size(md));
    unsigned length = 0;
    EXPECT_TRUE(evp_digest_oneshot(data.data(), data.size(), out.data(), &length, md, nullptr));
    return out;
}

inline std::uint32_t rsa_error(int reason_number) { return err_pack(lib::RSA, reason_number); }

/** A key object's encoding by its row (`encode_public_der` or `encode_private_der`); empty on failure. */
inline bytes encode_with(int (*encode)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    cbb_zero(&cbb);
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (encode == nullptr || !cbb_init_growable(&cbb, 0) || !encode(&cbb, key) ||
        !cbb_finish_buffer(&cbb, &data, &length)) {
        CBB_cleanup(&cbb);
        return {};
    }
    bytes out(data, data + length);
    OPENSSL_free(data);
    return out;
}

}  // namespace qel::lc::testing
