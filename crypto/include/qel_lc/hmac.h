#pragma once

// HMAC (RFC 2104, FIPS 198-1) over the library's digests. The context is plain data with no owned
// memory: the inner and outer keyed states are computed once per key and restored per message.

#include <cstddef>
#include <cstdint>

#include "crypto/decrepit/ripemd/ripemd.h"
#include "crypto/fipsmodule/md5/md5.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "qel_lc/digest.h"

namespace qel::lc {

/** HMAC library reasons. */
namespace hmac_reason {
inline constexpr int XOF_DIGEST = 106;
}

/** One row of HMAC's method table: a digest and direct calls into its primitive. */
struct hmac_method {
    const EVP_MD* evp_md;
    int (*init)(void* state);
    int (*update)(void* state, const void* data, std::size_t length);
    int (*final)(std::uint8_t* out, void* state);
};

/** Room for the state of any digest HMAC supports; the sponge context is the largest. */
union hmac_md_state {
    md5_state md5;
    sha1_state sha1;
    sha256_state sha256;
    sha512_state sha512;
    sha3_ctx sha3;
};

/** Phases of an HMAC context. */
enum : std::uint8_t {
    HMAC_STATE_UNINITIALIZED = 0,
    HMAC_STATE_READY = 1,        // keyed, no message yet
    HMAC_STATE_IN_PROGRESS = 2,  // message in progress
    HMAC_STATE_FINISHED = 3,     // keyed; needs HMAC_Init_ex before the next message
};

/** An HMAC context; caller-allocated, copyable flat. One thread at a time. */
struct HMAC_CTX {
    const EVP_MD* md;
    const hmac_method* methods;
    hmac_md_state md_ctx;  // the message in progress
    hmac_md_state i_ctx;   // after key ^ 0x36
    hmac_md_state o_ctx;   // after key ^ 0x5c
    std::uint8_t state;
};

void hmac_ctx_zero(HMAC_CTX* ctx);
/**
 * Keys the context, or with a null key (and no digest or the same digest) re-arms it for a new
 * message with the current key. The engine must be null.
 */
int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, std::size_t key_length, const EVP_MD* md, void* engine);
int HMAC_Update(HMAC_CTX* ctx, const std::uint8_t* data, std::size_t length);
/** Writes EVP_MD_size bytes; the context is then finished until re-armed. */
int HMAC_Final(HMAC_CTX* ctx, std::uint8_t* out, unsigned* out_length);
void hmac_ctx_cleanse(HMAC_CTX* ctx);
int hmac_ctx_copy(HMAC_CTX* dest, const HMAC_CTX* src);

/** The SHA-512 row's final: sha512_final_impl on the state. */
int sha512_hmac_final(std::uint8_t* out, void* state);

}  // namespace qel::lc
