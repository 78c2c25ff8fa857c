#pragma once

// A minimal key type for the tests, with both rows: its public key is a byte string, its private
// key another, its domain parameter one non-zero byte (0 = missing). A "signature" is SHA-256 of
// the public key and the digest, so anyone can forge it: it exists only to drive the frame.

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/fipsmodule/evp/internal.h"

namespace qel::lc::testing {

using bytes = std::vector<std::uint8_t>;

inline constexpr int TOY_TYPE = 40001;
/** 1.3.6.1.4.1.55555.1 */
inline constexpr std::uint8_t TOY_OID[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xb2, 0x03, 0x01};
/** The toy key's command that makes the next key generation fail. */
inline constexpr int TOY_CTRL_FAIL_KEYGEN = 5000;

struct toy_key {
    bytes pub;
    bytes priv;  // empty for a public key
    std::uint8_t group = 0;
};

extern const evp_pkey_asn1_method toy_asn1_meth;
extern const evp_pkey_method toy_pkey_meth;

/** The built-in key types followed by the toy type, and the same for operation tables. */
evp_pkey_asn1_list key_types_with_toy();
evp_pkey_method_list tables_with_toy();

/** A toy key holding the given material. */
EVP_PKEY* new_toy_key(const bytes& pub, const bytes& priv, std::uint8_t group);
const toy_key* toy_of(const EVP_PKEY* key);

struct key_deleter {
    void operator()(EVP_PKEY* key) const { evp_pkey_free(key); }
};
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* ctx) const { evp_pkey_ctx_free(ctx); }
};
/** Keys and key-operation contexts released at the end of their scope. */
using key_ptr = std::unique_ptr<EVP_PKEY, key_deleter>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_deleter>;

/** An HMAC key holding a copy of `raw`. */
EVP_PKEY* new_hmac_key(const bytes& raw);

/** When set, the toy table's `copy` fails. */
extern bool toy_copy_fails;

/** What `encoder` writes for `key`; empty when it fails. */
bytes encode_with(int (*encoder)(CBB*, const EVP_PKEY*), const EVP_PKEY* key);

/** A digest context on the stack, cleaned up at the end of its scope. */
struct md_ctx {
    EVP_MD_CTX ctx;
    md_ctx() { evp_md_ctx_zero(&ctx); }
    ~md_ctx() { EVP_MD_CTX_cleanup(&ctx); }
    md_ctx(const md_ctx&) = delete;
    md_ctx& operator=(const md_ctx&) = delete;
    EVP_MD_CTX* get() { return &ctx; }
};

}  // namespace qel::lc::testing
