/*
 * Computes HMAC over a fixed table of digest rows, each adapting one hash's typed init, update and
 * final functions to void-pointer slots. HMAC_Init_ex picks the row for the digest, then hmac_key
 * hashes or pads the key and leaves three hash states: i_ctx and o_ctx, each keyed with one block,
 * and md_ctx, a running copy of i_ctx. HMAC_Update feeds md_ctx, and HMAC_Final closes the inner
 * hash, resumes the outer one from o_ctx and rewinds md_ctx to i_ctx. The state field orders the
 * calls: Update and Final need READY or IN_PROGRESS, and a FINISHED context needs HMAC_Init_ex
 * again.
 */
#include "qel_lc/hmac.h"

#include <cstring>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Adapters that cast the row's void state pointer back to the hash's own state type, so one
// hmac_method layout fits every digest.
template <class State, int (*Init)(State*)>
int init_fn(void* state) {
    return Init(static_cast<State*>(state));
}
template <class State, int (*Update)(State*, const void*, std::size_t)>
int update_fn(void* state, const void* data, std::size_t length) {
    return Update(static_cast<State*>(state), data, length);
}
template <class State, int (*Final)(std::uint8_t*, State*)>
int final_fn(std::uint8_t* out, void* state) {
    return Final(out, static_cast<State*>(state));
}
// SHA-3 has one init that takes the output size in bits; this fixes that size per row, e.g. 256
// for the SHA3-256 row.
template <std::size_t Bits>
int sha3_init_fn(void* state) {
    return sha3_init(static_cast<sha3_ctx*>(state), Bits);
}

// Must equal the number of rows build_methods fills, which is twelve.
constexpr std::size_t HMAC_METHOD_COUNT = 12;
hmac_method g_methods[HMAC_METHOD_COUNT];
// Makes build_methods run once, even when first lookups race.
once_guard g_methods_once = QEL_LC_ONCE_INIT;

// Searched in this order, so the common digests are found first.
void build_methods() {
    using u256 = sha256_state;
    using u512 = sha512_state;
    // The four SHA-3 rows share one update and one final; only their init differs, by output size.
    const auto sha3_update = update_fn<sha3_ctx, shake_absorb>;
    const auto sha3_fin = final_fn<sha3_ctx, sha3_final>;
    g_methods[0] = {evp_sha256(), init_fn<u256, sha256_init>, update_fn<u256, sha256_update>,
                    final_fn<u256, sha256_final>};
    g_methods[1] = {evp_sha1(), init_fn<sha1_state, sha1_init>, update_fn<sha1_state, sha1_update>,
                    final_fn<sha1_state, sha1_final>};
    g_methods[2] = {evp_sha384(), init_fn<u512, sha384_init>, update_fn<u512, sha512_update>,
                    final_fn<u512, SHA384_Final>};
    g_methods[3] = {evp_sha512(), init_fn<u512, sha512_init>, update_fn<u512, sha512_update>, sha512_hmac_final};
    g_methods[4] = {evp_md5(), init_fn<md5_state, md5_init>, update_fn<md5_state, md5_update>,
                    final_fn<md5_state, md5_final>};
    g_methods[5] = {evp_sha224(), init_fn<u256, sha224_init>, update_fn<u256, sha256_update>,
                    final_fn<u256, sha224_final>};
    g_methods[6] = {evp_sha512_224(), init_fn<u512, sha512_224_init>, update_fn<u512, sha512_update>,
                    final_fn<u512, SHA512_224_Final>};
    g_methods[7] = {evp_sha512_256(), init_fn<u512, sha512_256_init>, update_fn<u512, sha512_update>,
                    final_fn<u512, SHA512_256_Final>};
    g_methods[8] = {evp_sha3_224(), sha3_init_fn<224>, sha3_update, sha3_fin};
    g_methods[9] = {evp_sha3_256(), sha3_init_fn<256>, sha3_update, sha3_fin};
    g_methods[10] = {evp_sha3_384(), sha3_init_fn<384>, sha3_update, sha3_fin};
    g_methods[11] = {evp_sha3_512(), sha3_init_fn<512>, sha3_update, sha3_fin};
}

// Builds the table on the first call, then returns the first row whose digest pointer equals md,
// or null when none does (RIPEMD-160 or MD4, for instance); a miss pushes no error.
const hmac_method* find_method(const EVP_MD* md) {
    crypto_run_once(&g_methods_once, build_methods);
    for (const hmac_method& row : g_methods) {
        if (row.evp_md == md) return &row;
    }
    return nullptr;
}

// The assertions back xor_key_block, which walks the block in 8-byte words, and the fixed
// EVP_MAX_MD_BLOCK_SIZE buffers in hmac_key.
std::size_t block_size_checked(const EVP_MD* md) {
    const std::size_t block_size = evp_md_block_size(md);
    QEL_LC_ASSERT(block_size % 8 == 0);
    QEL_LC_ASSERT(block_size <= EVP_MAX_MD_BLOCK_SIZE);
    return block_size;
}

// Keys the context for its current row. On failure the whole context is wiped.
// pad = key_block ^ (mask repeated), over one block (a multiple of 8 bytes).
void xor_key_block(std::uint8_t* pad, const std::uint8_t* key_block, std::size_t block_size, std::uint64_t mask) {
    for (std::size_t i = 0; i < block_size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key_block + i, 8);
        word ^= mask;
        std::memcpy(pad + i, &word, 8);
    }
}

// key_block starts zeroed, so a key shorter than the block is zero-padded to a full block.
// Example: SHA-256 has a 64-byte block, so a 100-byte key is hashed through md_ctx to 32 bytes,
// followed by 32 zero bytes.
int hmac_key(HMAC_CTX* ctx, const void* key, std::size_t key_length) {
    const hmac_method* m = ctx->methods;
    const std::size_t block_size = block_size_checked(ctx->md);
    alignas(8) std::uint8_t key_block[EVP_MAX_MD_BLOCK_SIZE] = {};
    alignas(8) std::uint8_t pad[EVP_MAX_MD_BLOCK_SIZE];
    int ok = 1;
    if (key_length > block_size) {
        // RFC 2104, 2: keys longer than B bytes are first hashed using H.
        ok = m->init(&ctx->md_ctx) && m->update(&ctx->md_ctx, key, key_length) && m->final(key_block, &ctx->md_ctx);
    } else if (key_length != 0) {
        std::memcpy(key_block, key, key_length);
    }
    if (ok) {
        // ipad is 0x36 in every byte; i_ctx absorbs exactly one block of key_block XOR ipad.
        xor_key_block(pad, key_block, block_size, 0x3636363636363636ULL);
        ok = m->init(&ctx->i_ctx) && m->update(&ctx->i_ctx, pad, block_size);
    }
    if (ok) {
        // opad is 0x5c in every byte; o_ctx stays keyed so HMAC_Final can resume the outer hash
        // from it.
        xor_key_block(pad, key_block, block_size, 0x5c5c5c5c5c5c5c5cULL);
        ok = m->init(&ctx->o_ctx) && m->update(&ctx->o_ctx, pad, block_size);
    }
    // Both stack buffers hold key material, and they are wiped whether keying succeeded or not.
    mem_cleanse(pad, sizeof(pad));
    mem_cleanse(key_block, sizeof(key_block));
    if (!ok) {
        hmac_ctx_cleanse(ctx);
        return 0;
    }
    // md_ctx becomes the running inner hash, and i_ctx stays untouched so that Final and a
    // null-key Init_ex can rewind to it.
    std::memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
    ctx->state = HMAC_STATE_READY;
    return 1;
}

}  // namespace

int sha512_hmac_final(std::uint8_t* out, void* state) {
    return sha512_final_impl(out, static_cast<sha512_state*>(state));
}

void hmac_ctx_zero(HMAC_CTX* ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

void hmac_ctx_cleanse(HMAC_CTX* ctx) { mem_cleanse(ctx, sizeof(*ctx)); }

// Copies every byte of the context, including its three hash states, so source and copy continue
// independently; both keep pointing at the same static method row.
int hmac_ctx_copy(HMAC_CTX* dest, const HMAC_CTX* src) {
    std::memcpy(dest, src, sizeof(*dest));
    return 1;
}

int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, std::size_t key_length, const EVP_MD* md, void* engine) {
    // Engines are not supported: engine must be null.
    QEL_LC_ASSERT(engine == nullptr);
    if (ctx == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    if (md != nullptr && (evp_md_flags(md) & EVP_MD_FLAG_XOF) != 0) {
        QEL_LC_PUT_ERROR(lib::HMAC, hmac_reason::XOF_DIGEST);
        return 0;
    }
    // A null key stands for the empty key only; any length with it would read from null.
    if (key == nullptr && key_length != 0) return 0;
    // A finished context counts as keyed again, so a null key with no digest re-arms it with the
    // same key.
    if (ctx->state == HMAC_STATE_FINISHED) ctx->state = HMAC_STATE_READY;

    const bool keyed = ctx->state == HMAC_STATE_READY || ctx->state == HMAC_STATE_IN_PROGRESS;
    // For a keyed context given the same digest or none, the row is reused and no lookup runs.
    if (keyed && (md == nullptr || md == ctx->md)) {
        // A keyed context whose last keying found no row has nothing to run on.
        if (ctx->methods == nullptr) return 0;
        if (key == nullptr) {
            // A null key keeps the old keying and drops any message data fed so far by rewinding
            // md_ctx; a READY context's md_ctx already equals i_ctx.
            if (ctx->state == HMAC_STATE_IN_PROGRESS) std::memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
            ctx->state = HMAC_STATE_READY;
            return 1;
        }
        return hmac_key(ctx, key, key_length);
    }

    // An unkeyed context has no digest to fall back on. This return pushes no error.
    if (!keyed && md == nullptr) return 0;
    const hmac_method* row = find_method(md);
    if (row == nullptr) {
        // Clearing the row makes later Update, Final and same-digest re-inits fail until a
        // supported digest is given.
        ctx->methods = nullptr;
        return 0;
    }
    ctx->md = md;
    ctx->methods = row;
    return hmac_key(ctx, key, key_length);
}

int HMAC_Update(HMAC_CTX* ctx, const std::uint8_t* data, std::size_t length) {
    if (ctx->state != HMAC_STATE_READY && ctx->state != HMAC_STATE_IN_PROGRESS) return 0;
    if (ctx->methods == nullptr) return 0;
    // Moving READY to IN_PROGRESS tells a later null-key HMAC_Init_ex that md_ctx holds message
    // data.
    ctx->state = HMAC_STATE_IN_PROGRESS;
    return ctx->methods->update(&ctx->md_ctx, data, length);
}

int HMAC_Final(HMAC_CTX* ctx, std::uint8_t* out, unsigned* out_length) {
    if (out == nullptr || (ctx->state != HMAC_STATE_READY && ctx->state != HMAC_STATE_IN_PROGRESS)) return 0;
    if (ctx->methods == nullptr) return 0;
    const hmac_method* m = ctx->methods;
    // md_size bytes of inner digest feed the outer hash, e.g. 32 for SHA-256 or 64 for SHA-512.
    const std::size_t md_size = EVP_MD_size(ctx->md);
    std::uint8_t inner[EVP_MAX_MD_SIZE];
    // RFC 2104: H(K ^ opad, H(K ^ ipad, text)), the outer hash resumed from its keyed state.
    int ok = m->final(inner, &ctx->md_ctx);
    if (ok) {
        std::memcpy(&ctx->md_ctx, &ctx->o_ctx, sizeof(ctx->md_ctx));
        ok = m->update(&ctx->md_ctx, inner, md_size) && m->final(out, &ctx->md_ctx);
    }
    mem_cleanse(inner, sizeof(inner));
    // If a hash step fails, the context is wiped and out_length, when given, is set to 0.
    if (!ok) {
        hmac_ctx_cleanse(ctx);
        if (out_length != nullptr) *out_length = 0;
        return 0;
    }
    // Rewinding md_ctx here, while marking the context FINISHED, means a re-arming null-key
    // HMAC_Init_ex needs no copy.
    std::memcpy(&ctx->md_ctx, &ctx->i_ctx, sizeof(ctx->md_ctx));
    ctx->state = HMAC_STATE_FINISHED;
    if (out_length != nullptr) *out_length = static_cast<unsigned>(md_size);
    return 1;
}

}  // namespace qel::lc
