/*
 * Builds one constant descriptor per hash primitive that binds its init, update and final to a
 * context whose heap state block is sized by the descriptor's ctx_size, and runs the context
 * lifecycle over those descriptors. EVP_DigestInit_ex allocates or reuses the state and runs init.
 * Data goes through the update pointer cached in the context. EVP_DigestFinal_ex or
 * evp_digest_final_xof produce the output and wipe the state. A context in HMAC mode (HMAC flag
 * plus a pctx) gets no state block and hands init to its pctx_ops. Copy and cleanup keep the
 * pctx/pctx_ops pair consistent, and name lookup maps names and aliases onto the descriptor
 * getters.
 */
#include "qel_lc/digest.h"

#include <cstring>

#include "crypto/decrepit/ripemd/ripemd.h"
#include "crypto/fipsmodule/md5/md5.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/internal.h"
#include "crypto/md4/md4.h"

namespace qel::lc {

namespace {

// Descriptor members cannot fail: a primitive that reports failure on a state the context
// initialised is a broken invariant.
void must(int ok) { QEL_LC_ASSERT(ok == 1); }

// The cast is valid only because each descriptor below sets ctx_size to sizeof the same State its
// members use, so the allocated block has that type's size.
template <class State>
State* state_of(EVP_MD_CTX* ctx) {
    return static_cast<State*>(ctx->state);
}

// A member set per primitive family: init and final abort on failure, update passes its result on.
template <class State, int (*Init)(State*), int (*Update)(State*, const void*, std::size_t),
          int (*Final)(std::uint8_t*, State*)>
struct members {
    // Init and Final abort through must on any result other than 1. Update's int goes back
    // unchanged, so evp_digest_update can report a failure to its caller.
    static void init(EVP_MD_CTX* ctx) { must(Init(state_of<State>(ctx))); }
    static int update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
        return Update(state_of<State>(ctx), data, length);
    }
    static void final(EVP_MD_CTX* ctx, std::uint8_t* out) { must(Final(out, state_of<State>(ctx))); }
};

// Adapts the two-argument sha3_init to the one-argument Init signature that members requires. The
// output size in bits is fixed per instantiation.
template <std::size_t Bits>
int sha3_init_bits(sha3_ctx* ctx) {
    return sha3_init(ctx, Bits);
}

// Same adaptation for shake_init with a fixed rate in bytes. The 168 and 136 used below equal the
// block sizes given to the SHAKE128 and SHAKE256 descriptors.
template <std::size_t Rate>
int shake_init_rate(sha3_ctx* ctx) {
    return shake_init(ctx, Rate);
}

// The finish_xof member returns the primitive's result instead of asserting, so
// evp_digest_final_xof passes a failure on.
int shake_finish(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length) {
    return shake_final(out, state_of<sha3_ctx>(ctx), length);
}

// The squeeze member of the SHAKE descriptors.
int shake_md_squeeze(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length) {
    // A failed squeeze aborts here, so this member only ever returns 1.
    must(shake_squeeze(out, state_of<sha3_ctx>(ctx), length));
    return 1;
}

// The SHA-512 descriptor's final.
void sha512_final_member(EVP_MD_CTX* ctx, std::uint8_t* out) {
    must(sha512_final_impl(out, state_of<sha512_state>(ctx)));
}

// Both states sit in one struct, so the single ctx_size allocation covers MD5 and SHA-1 together.
struct md5_sha1_state {
    md5_state md5;
    sha1_state sha1;
};

void md5_sha1_init(EVP_MD_CTX* ctx) {
    auto* s = state_of<md5_sha1_state>(ctx);
    // With && a failing md5_init skips sha1_init, but must aborts either way.
    must(md5_init(&s->md5) && sha1_init(&s->sha1));
}

int md5_sha1_update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
    auto* s = state_of<md5_sha1_state>(ctx);
    // The result is 1 only when both updates return nonzero. If the MD5 update returns zero, the
    // SHA-1 update is not run.
    return md5_update(&s->md5, data, length) && sha1_update(&s->sha1, data, length);
}

void md5_sha1_final(EVP_MD_CTX* ctx, std::uint8_t* out) {
    auto* s = state_of<md5_sha1_state>(ctx);
    // Produces 36 bytes: MD5's 16 at out, then SHA-1's 20 at out + MD5_DIGEST_LENGTH, which
    // matches the 36 in the MD5_SHA1 descriptor.
    must(md5_final(out, &s->md5) && sha1_final(out + MD5_DIGEST_LENGTH, &s->sha1));
}

using md4_m = members<md4_state, md4_init, md4_update, md4_final>;
using md5_m = members<md5_state, md5_init, md5_update, md5_final>;
using ripemd_m = members<ripemd160_state, ripemd160_init, ripemd160_update, ripemd160_final>;
using sha1_m = members<sha1_state, sha1_init, sha1_update, sha1_final>;
using sha224_m = members<sha256_state, sha224_init, sha256_update, sha224_final>;
using sha256_m = members<sha256_state, sha256_init, sha256_update, sha256_final>;
using sha384_m = members<sha512_state, sha384_init, sha512_update, SHA384_Final>;
using sha512_m = members<sha512_state, sha512_init, sha512_update, sha512_final_impl>;
using sha512_224_m = members<sha512_state, sha512_224_init, sha512_update, SHA512_224_Final>;
using sha512_256_m = members<sha512_state, sha512_256_init, sha512_update, SHA512_256_Final>;
using sha3_224_m = members<sha3_ctx, sha3_init_bits<224>, shake_absorb, sha3_final>;
using sha3_256_m = members<sha3_ctx, sha3_init_bits<256>, shake_absorb, sha3_final>;
using sha3_384_m = members<sha3_ctx, sha3_init_bits<384>, shake_absorb, sha3_final>;
using sha3_512_m = members<sha3_ctx, sha3_init_bits<512>, shake_absorb, sha3_final>;
using shake128_m = members<sha3_ctx, shake_init_rate<168>, shake_absorb, sha3_final>;
using shake256_m = members<sha3_ctx, shake_init_rate<136>, shake_absorb, sha3_final>;
using keccak256_m = members<sha3_ctx, keccak256_init, keccak256_update, keccak256_final>;

// The fields in order are nid, md_size, flags 0, init, update, final, block_size, ctx_size, then
// two null XOF members.
template <class M>
constexpr EVP_MD plain_md(int nid, std::uint32_t md_size, std::uint32_t block_size, std::uint32_t ctx_size) {
    return {nid, md_size, 0, M::init, M::update, M::final, block_size, ctx_size, nullptr, nullptr};
}

// md_size is 0 and final is null, because the caller chooses the output length through
// shake_finish or shake_md_squeeze. M::final is not used. EVP_DigestFinal_ex rejects the XOF flag
// before it could call the null final.
template <class M>
constexpr EVP_MD xof_md(int nid, std::uint32_t block_size) {
    return {nid,     0,          EVP_MD_FLAG_XOF,  M::init,      M::update,
            nullptr, block_size, sizeof(sha3_ctx), shake_finish, shake_md_squeeze};
}

// The descriptors are compile-time constants: each getter returns its one shared instance.
constexpr EVP_MD MD4 = plain_md<md4_m>(257, 16, 64, sizeof(md4_state));
constexpr EVP_MD MD5 = plain_md<md5_m>(4, 16, 64, sizeof(md5_state));
constexpr EVP_MD RIPEMD160 = plain_md<ripemd_m>(117, 20, 64, sizeof(ripemd160_state));
constexpr EVP_MD SHA1 = plain_md<sha1_m>(64, 20, 64, sizeof(sha1_state));
constexpr EVP_MD SHA224 = plain_md<sha224_m>(675, 28, 64, sizeof(sha256_state));
constexpr EVP_MD SHA256 = plain_md<sha256_m>(672, 32, 64, sizeof(sha256_state));
constexpr EVP_MD SHA384 = plain_md<sha384_m>(673, 48, 128, sizeof(sha512_state));
// Written out in full so that final is sha512_final_member rather than sha512_m::final.
constexpr EVP_MD SHA512 = {
    674, 64, 0, sha512_m::init, sha512_m::update, sha512_final_member, 128, sizeof(sha512_state), nullptr, nullptr};
constexpr EVP_MD SHA512_224 = plain_md<sha512_224_m>(978, 28, 128, sizeof(sha512_state));
constexpr EVP_MD SHA512_256 = plain_md<sha512_256_m>(962, 32, 128, sizeof(sha512_state));
constexpr EVP_MD SHA3_224 = plain_md<sha3_224_m>(965, 28, 144, sizeof(sha3_ctx));
constexpr EVP_MD SHA3_256 = plain_md<sha3_256_m>(966, 32, 136, sizeof(sha3_ctx));
constexpr EVP_MD SHA3_384 = plain_md<sha3_384_m>(967, 48, 104, sizeof(sha3_ctx));
constexpr EVP_MD SHA3_512 = plain_md<sha3_512_m>(968, 64, 72, sizeof(sha3_ctx));
constexpr EVP_MD SHAKE128 = xof_md<shake128_m>(979, 168);
constexpr EVP_MD SHAKE256 = xof_md<shake256_m>(980, 136);
constexpr EVP_MD KECCAK256 = plain_md<keccak256_m>(0, 32, 136, sizeof(sha3_ctx));
constexpr EVP_MD MD5_SHA1 = {
    114, 36, 0, md5_sha1_init, md5_sha1_update, md5_sha1_final, 64, sizeof(md5_sha1_state), nullptr, nullptr};

// A row matches when the name equals short_name exactly, or equals long_name when long_name is
// present.
struct name_row {
    const EVP_MD* (*getter)();
    const char* short_name;
    const char* long_name;  // may be null
};

// Rows are scanned in order and the first match wins. The alias rows below reuse getters from the
// rows above. For example, "sha256WithRSAEncryption" yields evp_sha256().
constexpr name_row NAME_TABLE[] = {
    {evp_md4, "MD4", "md4"},
    {evp_md5, "MD5", "md5"},
    {evp_ripemd160, "RIPEMD160", "ripemd160"},
    {evp_sha1, "SHA1", "sha1"},
    {evp_sha224, "SHA224", "sha224"},
    {evp_sha256, "SHA256", "sha256"},
    {evp_sha384, "SHA384", "sha384"},
    {evp_sha512, "SHA512", "sha512"},
    {evp_sha512_224, "SHA512-224", "sha512-224"},
    {evp_sha512_256, "SHA512-256", "sha512-256"},
    {evp_sha3_224, "SHA3-224", "sha3-224"},
    {evp_sha3_256, "SHA3-256", "sha3-256"},
    {evp_sha3_384, "SHA3-384", "sha3-384"},
    {evp_sha3_512, "SHA3-512", "sha3-512"},
    {evp_shake128, "SHAKE128", "shake128"},
    {evp_shake256, "SHAKE256", "shake256"},
    {evp_keccak256, "KECCAK-256", "keccak-256"},
    {evp_md5_sha1, "MD5-SHA1", "md5-sha1"},
    // Aliases from signature-algorithm names.
    {evp_sha1, "DSA-SHA", "dsaWithSHA"},
    {evp_sha1, "DSA-SHA1", "dsaWithSHA1"},
    {evp_sha1, "ecdsa-with-SHA1", nullptr},
    {evp_md5, "RSA-MD5", "md5WithRSAEncryption"},
    {evp_sha1, "RSA-SHA1", "sha1WithRSAEncryption"},
    {evp_sha224, "RSA-SHA224", "sha224WithRSAEncryption"},
    {evp_sha256, "RSA-SHA256", "sha256WithRSAEncryption"},
    {evp_sha384, "RSA-SHA384", "sha384WithRSAEncryption"},
    {evp_sha512, "RSA-SHA512", "sha512WithRSAEncryption"},
};

// A pctx requires its ops. Ops without a pctx are allowed.
void assert_pctx_invariant(const EVP_MD_CTX* ctx) { QEL_LC_ASSERT(ctx->pctx == nullptr || ctx->pctx_ops != nullptr); }

}  // namespace

// Each getter returns the address of a constexpr object, so repeated calls give the same pointer.
// EVP_DigestInit_ex and EVP_MD_CTX_copy_ex rely on that when they compare descriptors by pointer.
const EVP_MD* evp_md4() { return &MD4; }
const EVP_MD* evp_md5() { return &MD5; }
const EVP_MD* evp_ripemd160() { return &RIPEMD160; }
const EVP_MD* evp_sha1() { return &SHA1; }
const EVP_MD* evp_sha224() { return &SHA224; }
const EVP_MD* evp_sha256() { return &SHA256; }
const EVP_MD* evp_sha384() { return &SHA384; }
const EVP_MD* evp_sha512() { return &SHA512; }
const EVP_MD* evp_sha512_224() { return &SHA512_224; }
const EVP_MD* evp_sha512_256() { return &SHA512_256; }
const EVP_MD* evp_sha3_224() { return &SHA3_224; }
const EVP_MD* evp_sha3_256() { return &SHA3_256; }
const EVP_MD* evp_sha3_384() { return &SHA3_384; }
const EVP_MD* evp_sha3_512() { return &SHA3_512; }
const EVP_MD* evp_shake128() { return &SHAKE128; }
const EVP_MD* evp_shake256() { return &SHAKE256; }
const EVP_MD* evp_keccak256() { return &KECCAK256; }
const EVP_MD* evp_md5_sha1() { return &MD5_SHA1; }

int evp_md_nid(const EVP_MD* md) { return md->nid; }
// Returns 0 for the SHAKE descriptors, whose output length is chosen by the caller.
std::size_t EVP_MD_size(const EVP_MD* md) { return md->md_size; }
std::uint32_t evp_md_flags(const EVP_MD* md) { return md->flags; }
std::size_t evp_md_block_size(const EVP_MD* md) { return md->block_size; }

// A null name gives null. Matching is case-sensitive, so "Sha1" finds nothing, while "sha1"
// matches through a long name.
const EVP_MD* evp_digest_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    for (const name_row& row : NAME_TABLE) {
        if (std::strcmp(name, row.short_name) == 0 ||
            (row.long_name != nullptr && std::strcmp(name, row.long_name) == 0)) {
            return row.getter();
        }
    }
    return nullptr;
}

// Drops state and pctx without freeing them, so it suits only fresh or already cleaned-up
// contexts.
void evp_md_ctx_zero(EVP_MD_CTX* ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

bool evp_md_ctx_uses_hmac(const EVP_MD_CTX* ctx) {
    // HMAC mode needs flags to equal the HMAC flag exactly, not merely contain it, and a pctx must
    // be present.
    return ctx != nullptr && ctx->flags == EVP_MD_CTX_FLAG_HMAC && ctx->pctx != nullptr;
}

// ctx must not be null, because ctx->digest is read below. Passing the same type again keeps the
// state block and re-runs init, which restarts the hash. In HMAC mode only the digest pointer
// changes, and init goes to pctx_ops->hmac_init.
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, void* /*engine*/) {
    const bool hmac_mode = evp_md_ctx_uses_hmac(ctx);
    if (ctx->digest != type) {
        if (!hmac_mode) {
            // The fields are cleared before the malloc. If the allocation fails, the context has
            // no digest or update, and later update and final calls return 0.
            OPENSSL_free(ctx->state);
            ctx->digest = nullptr;
            ctx->state = nullptr;
            ctx->update = nullptr;
            QEL_LC_ASSERT(type->ctx_size != 0);
            ctx->state = OPENSSL_malloc(type->ctx_size);
            if (ctx->state == nullptr) return 0;
            // Update is cached in the context, so evp_digest_update needs no descriptor.
            ctx->update = type->update;
        }
        ctx->digest = type;
    }
    assert_pctx_invariant(ctx);
    if (!hmac_mode) {
        type->init(ctx);
        return 1;
    }
    if (ctx->pctx_ops->hmac_init == nullptr) return 0;
    return ctx->pctx_ops->hmac_init(ctx->pctx);
}

int evp_digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t length) {
    // A context that was never initialised, or was cleaned up, has a null update and yields 0.
    if (ctx->update == nullptr) return 0;
    return ctx->update(ctx, data, length);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, std::uint8_t* out, unsigned* out_length) {
    if (ctx->digest == nullptr) return 0;
    // XOF descriptors have no final member. Their output comes through evp_digest_final_xof
    // instead.
    if ((ctx->digest->flags & EVP_MD_FLAG_XOF) != 0) {
        QEL_LC_PUT_ERROR(lib::DIGEST, reason::WRONG_STATE);
        return 0;
    }
    QEL_LC_ASSERT(ctx->digest->md_size <= EVP_MAX_MD_SIZE);
    // HMAC-as-digest contexts have no state of their own to finish.
    if (ctx->state == nullptr) return 0;
    ctx->digest->final(ctx, out);
    if (out_length != nullptr) *out_length = ctx->digest->md_size;
    // The state is wiped but stays allocated and the digest is kept. Calling EVP_DigestInit_ex
    // again re-runs init on the same block before any reuse.
    mem_cleanse(ctx->state, ctx->digest->ctx_size);
    return 1;
}

// Cleanup runs even when finishing fails, so the context always ends zeroed with its state freed.
int EVP_DigestFinal(EVP_MD_CTX* ctx, std::uint8_t* out, unsigned* out_length) {
    const int ok = EVP_DigestFinal_ex(ctx, out, out_length);
    EVP_MD_CTX_cleanup(ctx);
    return ok;
}

// Produces length caller-chosen bytes. Afterwards evp_md_ctx_cleanse wipes the state and cleans up
// the context, whether or not finish_xof succeeded.
int evp_digest_final_xof(EVP_MD_CTX* ctx, std::uint8_t* out, std::size_t length) {
    if (ctx->digest == nullptr) return 0;
    if ((ctx->digest->flags & EVP_MD_FLAG_XOF) == 0) {
        QEL_LC_PUT_ERROR(lib::DIGEST, reason::WRONG_STATE);
        return 0;
    }
    if (ctx->state == nullptr) return 0;
    const int ok = ctx->digest->finish_xof(ctx, out, length);
    evp_md_ctx_cleanse(ctx);
    return ok;
}

// For an XOF, *out_length is an input giving the requested length; for example, SHAKE128 with
// *out_length 32 writes 32 bytes. For a fixed digest it is an optional output. engine is passed
// through to EVP_DigestInit_ex, which ignores it.
int evp_digest_oneshot(const void* data, std::size_t length, std::uint8_t* out, unsigned* out_length,
                       const EVP_MD* type, void* engine) {
    const bool xof = (type->flags & EVP_MD_FLAG_XOF) != 0;
    if (xof && out_length == nullptr) {
        QEL_LC_PUT_ERROR(lib::DIGEST, reason::NULL_ARGUMENT);
        return 0;
    }
    EVP_MD_CTX ctx;
    // Zeroing makes digest null, so EVP_DigestInit_ex allocates a fresh state instead of freeing
    // stack garbage.
    evp_md_ctx_zero(&ctx);
    if (!EVP_DigestInit_ex(&ctx, type, engine) || !evp_digest_update(&ctx, data, length)) {
        EVP_MD_CTX_cleanup(&ctx);
        return 0;
    }
    // Both finishing paths end in cleanup, so no state outlives the call.
    if (xof) return evp_digest_final_xof(&ctx, out, *out_length);
    return EVP_DigestFinal(&ctx, out, out_length);
}

// The pctx duplicate and the state block are both obtained before out is touched, so a failure
// leaves out unchanged.
int EVP_MD_CTX_copy_ex(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
    if (in == nullptr || (in->digest == nullptr && in->pctx == nullptr)) {
        QEL_LC_PUT_ERROR(lib::DIGEST, digest_reason::INPUT_NOT_INITIALIZED);
        return 0;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    if (in->pctx != nullptr) {
        QEL_LC_ASSERT(in->pctx_ops != nullptr);
        pctx = in->pctx_ops->dup(in->pctx);
        if (pctx == nullptr) return 0;
    }

    void* state = nullptr;
    if (in->digest != nullptr) {
        // When the digest matches, the destination's block already has the right size and is
        // reused instead of reallocated.
        if (out->digest == in->digest && out->state != nullptr) {
            // Reuse the destination's block; detach it so the cleanup below keeps it.
            state = out->state;
            out->state = nullptr;
        } else {
            QEL_LC_ASSERT(in->digest->ctx_size != 0);
            state = OPENSSL_malloc(in->digest->ctx_size);
            if (state == nullptr) {
                if (pctx != nullptr) in->pctx_ops->free(pctx);
                return 0;
            }
        }
    }

    // Frees out's old pctx and any state not detached above, then zeroes out before the fields are
    // filled from in.
    EVP_MD_CTX_cleanup(out);
    out->digest = in->digest;
    out->state = state;
    // The bytes are copied only when in holds a state block and a block was obtained above.
    if (in->state != nullptr && state != nullptr) std::memcpy(state, in->state, in->digest->ctx_size);
    out->update = in->update;
    out->flags = in->flags;
    out->pctx = pctx;
    out->pctx_ops = in->pctx_ops;
    assert_pctx_invariant(out);
    return 1;
}

int EVP_MD_CTX_copy(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
    // out is zeroed without freeing anything, so it must hold no state or pctx beforehand.
    evp_md_ctx_zero(out);
    return EVP_MD_CTX_copy_ex(out, in);
}

int EVP_MD_CTX_cleanup(EVP_MD_CTX* ctx) {
    // A null context is accepted and returns 1. Afterwards the context is zeroed, ready for
    // EVP_DigestInit_ex.
    if (ctx == nullptr) return 1;
    OPENSSL_free(ctx->state);
    if (ctx->pctx != nullptr || ctx->pctx_ops != nullptr) {
        assert_pctx_invariant(ctx);
        if (ctx->pctx != nullptr) ctx->pctx_ops->free(ctx->pctx);
    }
    evp_md_ctx_zero(ctx);
    return 1;
}

void evp_md_ctx_cleanse(EVP_MD_CTX* ctx) {
    // A context without state or digest is left as it is, including any pctx. Otherwise the state
    // is wiped at ctx_size before cleanup frees it.
    if (ctx == nullptr || ctx->state == nullptr || ctx->digest == nullptr) return;
    mem_cleanse(ctx->state, ctx->digest->ctx_size);
    EVP_MD_CTX_cleanup(ctx);
}

const EVP_MD* evp_md_ctx_digest(const EVP_MD_CTX* ctx) { return ctx == nullptr ? nullptr : ctx->digest; }

// There is no null check, so ctx and its digest must both be set.
std::size_t evp_md_ctx_size(const EVP_MD_CTX* ctx) { return EVP_MD_size(ctx->digest); }

}  // namespace qel::lc
