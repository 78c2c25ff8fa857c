#pragma once

// Digest descriptors (EVP_MD) and digest contexts (EVP_MD_CTX): every hash function of the library
// behind one uniform descriptor, hashed incrementally through a context that owns its state.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

struct EVP_MD_CTX;
/** A key-operation context; a digest context may carry one so that hashing and signing run as one stream. */
struct EVP_PKEY_CTX;

inline constexpr std::size_t EVP_MAX_MD_SIZE = 64;
inline constexpr std::size_t EVP_MAX_MD_BLOCK_SIZE = 144;
/** The descriptor flag of the extendable-output functions. */
inline constexpr std::uint32_t EVP_MD_FLAG_XOF = 4;
/** The context flag of HMAC-as-digest mode. */
inline constexpr std::uint64_t EVP_MD_CTX_FLAG_HMAC = 0x800;

/** Digest library reasons. */
namespace digest_reason {
inline constexpr int INPUT_NOT_INITIALIZED = 100;
}

/** The descriptor of one digest; constant and shared by every user. */
struct EVP_MD {
    int nid;
    std::uint32_t md_size;  // 0 for the extendable-output functions
    std::uint32_t flags;    // EVP_MD_FLAG_XOF
    void (*init)(EVP_MD_CTX* ctx);
    int (*update)(EVP_MD_CTX* ctx, const void* data, std::size_t length);
    void (*final)(EVP_MD_CTX* ctx, std::uint8_t* out);  // null for the XOFs
    std::uint32_t block_size;
    std::uint32_t ctx_size;
    int (*finish_xof)(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length);   // XOFs only
    int (*squeeze_xof)(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length);  // XOFs only
};

/**
 * How a digest context frees and duplicates the key-operation context it carries. In
 * HMAC-as-digest mode `hmac_init` keys the HMAC context held in the key-operation context's data
 * with its key and stored digest (1, or 0 when any is missing or keying fails); it lives here so
 * that the digest layer needs no knowledge of key objects or HMAC.
 */
struct evp_md_pctx_ops {
    void (*free)(EVP_PKEY_CTX* pctx);
    EVP_PKEY_CTX* (*dup)(EVP_PKEY_CTX* pctx);
    int (*hmac_init)(EVP_PKEY_CTX* pctx);
};

/** A digest context. All-zero is valid and empty. One thread at a time. */
struct EVP_MD_CTX {
    const EVP_MD* digest;
    void* state;  // owned, digest->ctx_size bytes
    int (*update)(EVP_MD_CTX* ctx, const void* data, std::size_t length);
    EVP_PKEY_CTX* pctx;  // owned
    const evp_md_pctx_ops* pctx_ops;
    std::uint64_t flags;
};

const EVP_MD* evp_md4();
const EVP_MD* evp_md5();
const EVP_MD* evp_ripemd160();
const EVP_MD* evp_sha1();
const EVP_MD* evp_sha224();
const EVP_MD* evp_sha256();
const EVP_MD* evp_sha384();
const EVP_MD* evp_sha512();
const EVP_MD* evp_sha512_224();
const EVP_MD* evp_sha512_256();
const EVP_MD* evp_sha3_224();
const EVP_MD* evp_sha3_256();
const EVP_MD* evp_sha3_384();
const EVP_MD* evp_sha3_512();
const EVP_MD* evp_shake128();
const EVP_MD* evp_shake256();
const EVP_MD* evp_keccak256();
const EVP_MD* evp_md5_sha1();

int evp_md_nid(const EVP_MD* md);
std::size_t EVP_MD_size(const EVP_MD* md);
std::uint32_t evp_md_flags(const EVP_MD* md);
std::size_t evp_md_block_size(const EVP_MD* md);

/** The digest whose short or long name is `name` (first matching row), or null. */
const EVP_MD* evp_digest_by_name(const char* name);

void evp_md_ctx_zero(EVP_MD_CTX* ctx);
/** Binds the descriptor and starts a message; the engine is ignored. */
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, void* engine);
int evp_digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t length);
/** Writes md_size bytes and wipes the state; the binding stays. */
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, std::uint8_t* out, unsigned* out_length);
int EVP_DigestFinal(EVP_MD_CTX* ctx, std::uint8_t* out, unsigned* out_length);
int evp_digest_final_xof(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length);
/**
 * A whole message. For an XOF `*out_length` is the number of bytes wanted (required); otherwise
 * it is an optional output.
 */
int evp_digest_oneshot(const void* data, std::size_t length, std::uint8_t* out, unsigned* out_length,
                       const EVP_MD* type, void* engine);
int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in);
int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in);
/** Releases the state and the key-operation context and zeroes the context; always 1. */
int EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx);
void evp_md_ctx_cleanse(EVP_MD_CTX* ctx);
const EVP_MD* evp_md_ctx_digest(const EVP_MD_CTX* ctx);
std::size_t evp_md_ctx_size(const EVP_MD_CTX* ctx);
/** HMAC-as-digest mode: flag 0x800 alone and a key-operation context. */
bool evp_md_ctx_uses_hmac(const EVP_MD_CTX* ctx);

}  // namespace qel::lc
