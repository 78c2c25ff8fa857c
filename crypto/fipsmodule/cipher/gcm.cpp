// The GCM engine: nonces of any length, AAD and message data in pieces of any size, the tag.
// Counter mode and GHASH alternate in chunks of 3072 bytes so that a chunk is hashed while it is
// still in cache; keys that permit it hand the bulk of a message to the stitched kernels.

#include <cstring>

#include "crypto/fipsmodule/cipher/gcm.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// 3072 bytes is 192 blocks. ctr32_steps and by_block_steps run counter mode and GHASH on at most
// this much per pass.
constexpr std::size_t CHUNK = 3072;

// A finalised context keeps its tag in ghash_acc and this value in msg_len: finalising again
// gives the same tag, and further data is refused.
constexpr std::uint64_t FINISHED = ~std::uint64_t{0};

// Multiplies the accumulator by H in place, using the key's single-block GHASH. It closes a block
// whose bytes were XORed into the accumulator one at a time.
inline void mul(gcm_context* ctx) { ctx->key_copy.ghash_mul(ctx->ghash_acc, ctx->key_copy.ghash_table); }

// The counter is the last four bytes of the counter block, read big-endian. set_counter never
// touches the first twelve bytes, which stay as J0 set them.
inline std::uint32_t counter_of(const gcm_context* ctx) {
    const std::uint8_t* c = ctx->counter_block + 12;
    return (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
}

// Because the sum is computed in uint32_t, counter_of(ctx) + n wraps modulo 2^32. Only bytes
// 12..15 change, which is GCM's inc32.
inline void set_counter(gcm_context* ctx, std::uint32_t value) {
    std::uint8_t* c = ctx->counter_block + 12;
    c[0] = static_cast<std::uint8_t>(value >> 24);
    c[1] = static_cast<std::uint8_t>(value >> 16);
    c[2] = static_cast<std::uint8_t>(value >> 8);
    c[3] = static_cast<std::uint8_t>(value);
}

// The loop writes the low byte into p[7] and shifts right, so 160 is stored as seven zero bytes
// followed by 0xA0.
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// A schedule built by one of the implementations: 9/11/13 rounds (kernels) or 10/12/14 (portable).
// Anything else cannot be run, and the operation fails rather than produce wrong output.
inline bool schedule_usable(const aes_key_schedule* key) { return key->rounds >= 9 && key->rounds <= 14; }

// The vector kernels run the schedules of the AES instructions only (9, 11 or 13 rounds).
inline bool vector_schedule(const aes_key_schedule* key) {
    return key->rounds == 9 || key->rounds == 11 || key->rounds == 13;
}

inline bool vector_form(const gcm_context* ctx) { return (ctx->key_copy.use_hw_kernels & GCM_VECTOR_KERNELS) != 0; }

// Steps shared by every encryption and decryption: the schedule, the limit, then closing a
// pending AAD block.
bool begin_message_data(gcm_context* ctx, const aes_key_schedule* key, std::size_t length) {
    if (!schedule_usable(key)) return false;
    // A schedule the vector kernels cannot run fails the operation rather than pass as a no-op.
    if (vector_form(ctx) && !vector_schedule(key)) return false;
    if (ctx->msg_len == FINISHED) return false;
    const std::uint64_t total = ctx->msg_len + length;
    // total < msg_len catches 64-bit wraparound. The limit of 2^36-32 bytes is 2^32-2 blocks. With
    // a 12-byte nonce the counter starts at 2, so the last block uses 2^32-1 and the counter never
    // returns to 1, the value that produced tag_mask.
    if (total < ctx->msg_len || total > GCM_MAX_MESSAGE) return false;
    ctx->msg_len = total;
    // Pending AAD bytes are already XORed into the accumulator. Multiplying now closes that block
    // with implicit zero padding, so message data starts on a block boundary and finalise will not
    // multiply it again.
    if (ctx->aad_partial != 0) {
        mul(ctx);
        ctx->aad_partial = 0;
    }
    return true;
}

// Continues a partial block; returns the bytes consumed.
template <bool ENCRYPT>
std::size_t continue_partial(gcm_context* ctx, const std::uint8_t*& in, std::uint8_t*& out, std::size_t length) {
    std::size_t used = 0;
    // n is the position inside keystream_block left by final_partial, and bytes here use its
    // unused tail. Example: with msg_partial 13 and length 5, three bytes are used, n wraps to 0,
    // the block is multiplied by H, and 3 is returned.
    unsigned n = ctx->msg_partial;
    while (n != 0 && used < length) {
        const std::uint8_t c = in[used];
        const std::uint8_t p = c ^ ctx->keystream_block[n];
        out[used] = p;
        // Encryption hashes the output and decryption hashes the input, so the accumulator always
        // receives ciphertext.
        ctx->ghash_acc[n] ^= ENCRYPT ? p : c;
        ++used;
        n = (n + 1) % 16;
        if (n == 0) mul(ctx);
    }
    ctx->msg_partial = n;
    in += used;
    out += used;
    return used;
}

template <bool ENCRYPT>
void final_partial(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t length) {
    if (length == 0) return;
    // Makes a keystream block for the trailing 1..15 bytes and steps the counter past it. The
    // unused keystream bytes stay in keystream_block for the next call's continue_partial. The
    // XORed bytes wait for their multiplication until the block fills or finalise runs.
    ctx->key_copy.block(ctx->counter_block, ctx->keystream_block, key);
    set_counter(ctx, counter_of(ctx) + 1);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = in[i];
        out[i] = c ^ ctx->keystream_block[i];
        ctx->ghash_acc[i] ^= ENCRYPT ? out[i] : c;
    }
    ctx->msg_partial = static_cast<std::uint32_t>(length);
}

template <bool ENCRYPT>
void ctr32_steps(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t length, aes_ctr32_fn ctr32) {
    length -= continue_partial<ENCRYPT>(ctx, in, out, length);
    if (ctx->msg_partial != 0) return;  // the input ended inside the block
#if defined(__x86_64__)
    if ((ctx->key_copy.use_hw_kernels & GCM_STITCHED_KERNELS) != 0 && length != 0) {
        // The stitched kernels take a prefix of whole blocks and advance the counter block and
        // accumulator themselves. The loop below handles whatever they return unprocessed.
        const std::size_t done = ENCRYPT ? aesni_gcm_encrypt(in, out, length, key, ctx->counter_block,
                                                             ctx->key_copy.ghash_table, ctx->ghash_acc)
                                         : aesni_gcm_decrypt(in, out, length, key, ctx->counter_block,
                                                             ctx->key_copy.ghash_table, ctx->ghash_acc);
        in += done;
        out += done;
        length -= done;
    }
#endif
    const ghash_blocks_fn ghash = ctx->key_copy.ghash_blocks;
    while (length >= 16) {
        // Example: length 7000 gives passes of 3072, 3072 and 848 bytes (856 rounded down to 53
        // blocks). The remaining 8 bytes go to final_partial.
        const std::size_t now = length >= CHUNK ? CHUNK : (length & ~std::size_t{15});
        const std::size_t blocks = now / 16;
        // Decryption hashes the ciphertext before ctr32 writes the output, because with in == out
        // it would be overwritten. Encryption hashes only after the output exists.
        if (!ENCRYPT) ghash(ctx->ghash_acc, ctx->key_copy.ghash_table, in, now);
        ctr32(in, out, blocks, key, ctx->counter_block);
        // The counter block is advanced here by the number of blocks ctr32 was given.
        set_counter(ctx, counter_of(ctx) + static_cast<std::uint32_t>(blocks));
        if (ENCRYPT) ghash(ctx->ghash_acc, ctx->key_copy.ghash_table, out, now);
        in += now;
        out += now;
        length -= now;
    }
    final_partial<ENCRYPT>(ctx, key, in, out, length);
}

template <bool ENCRYPT>
void by_block_steps(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t length) {
    length -= continue_partial<ENCRYPT>(ctx, in, out, length);
    if (ctx->msg_partial != 0) return;
    const ghash_blocks_fn ghash = ctx->key_copy.ghash_blocks;
    while (length >= 16) {
        const std::size_t now = length >= CHUNK ? CHUNK : (length & ~std::size_t{15});
        if (!ENCRYPT) ghash(ctx->ghash_acc, ctx->key_copy.ghash_table, in, now);
        // Each block costs one call to the block function and one counter step. The hashing order
        // matches ctr32_steps.
        for (std::size_t off = 0; off < now; off += 16) {
            std::uint8_t stream[16];
            ctx->key_copy.block(ctx->counter_block, stream, key);
            set_counter(ctx, counter_of(ctx) + 1);
            for (int i = 0; i < 16; ++i) out[off + i] = in[off + i] ^ stream[i];
        }
        if (ENCRYPT) ghash(ctx->ghash_acc, ctx->key_copy.ghash_table, out, now);
        in += now;
        out += now;
        length -= now;
    }
    final_partial<ENCRYPT>(ctx, key, in, out, length);
}

// Runs the engine's steps on a message, or hands it to the vector kernels when they serve it.
template <bool ENCRYPT, typename Steps>
int crypt(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out, std::size_t length,
          Steps steps) {
    if (!begin_message_data(ctx, key, length)) return 0;
#if defined(__x86_64__)
    // Under the vector kernels the whole message goes to them, with partial-block state kept in
    // msg_partial. Pending AAD has already been closed by begin_message_data, and a zero length
    // returns before any kernel runs.
    if (vector_form(ctx)) {
        if (length == 0) return 1;
        if (ENCRYPT) {
            qel_lc_gcm_encrypt_stream_avx512(key, ctx, &ctx->msg_partial, in, length, out);
        } else {
            qel_lc_gcm_vaes_decrypt(key, ctx, &ctx->msg_partial, in, length, out);
        }
        return 1;
    }
#endif
    steps(ctx, key, in, out, length);
    return 1;
}

template <bool ENCRYPT>
int crypt_ctr32(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                std::size_t length, aes_ctr32_fn ctr32) {
    // The lambda captures ctr32 so that crypt receives a five-argument steps callable, the same
    // shape as by_block_steps.
    return crypt<ENCRYPT>(ctx, key, in, out, length,
                          [ctr32](gcm_context* c, const aes_key_schedule* k, const std::uint8_t* i, std::uint8_t* o,
                                  std::size_t n) { ctr32_steps<ENCRYPT>(c, k, i, o, n, ctr32); });
}

template <bool ENCRYPT>
int crypt_by_block(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t length) {
    return crypt<ENCRYPT>(ctx, key, in, out, length, by_block_steps<ENCRYPT>);
}

void finalise(gcm_context* ctx) {
    if (ctx->msg_len == FINISHED) return;
    // A pending AAD or message block is closed with zero padding; at most one of the two is
    // nonzero, since begin_message_data clears aad_partial. Under the vector kernels msg_partial
    // may be 16, a full block whose multiplication is still pending.
    if (ctx->msg_partial != 0 || ctx->aad_partial != 0) mul(ctx);
    std::uint8_t lengths[16];
    // The length block holds bit counts, big-endian, AAD first. Example: 20 AAD bytes and 33
    // message bytes give 160 and 264.
    store_be64(lengths, ctx->aad_len * 8);
    store_be64(lengths + 8, ctx->msg_len * 8);
    for (int i = 0; i < 16; ++i) ctx->ghash_acc[i] ^= lengths[i];
    mul(ctx);
    // The tag is GHASH XOR E(J0), and tag_mask holds E(J0) from gcm_set_nonce.
    for (int i = 0; i < 16; ++i) ctx->ghash_acc[i] ^= ctx->tag_mask[i];
    ctx->msg_len = FINISHED;
    ctx->msg_partial = 0;
    ctx->aad_partial = 0;
}

}  // namespace

void gcm_set_nonce(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* nonce, std::size_t length) {
    // Clears all per-message state so the context can take a new nonce. key_copy is left as it is.
    std::memset(ctx->counter_block, 0, sizeof(ctx->counter_block));
    std::memset(ctx->ghash_acc, 0, sizeof(ctx->ghash_acc));
    ctx->aad_len = 0;
    ctx->msg_len = 0;
    ctx->msg_partial = 0;
    ctx->aad_partial = 0;
#if defined(__x86_64__)
    // The vector kernels derive J0 and tag_mask themselves and keep the counter block in their own
    // form.
    if (vector_form(ctx) && vector_schedule(key)) {
        qel_lc_gcm_iv_to_counter_avx512(key, ctx, nonce, length);
        return;
    }
#endif
    // For a 12-byte nonce, J0 is the nonce followed by the 32-bit counter 1. E(J0) becomes the tag
    // mask and data starts at counter 2.
    if (length == 12) {
        std::memcpy(ctx->counter_block, nonce, 12);
        ctx->counter_block[15] = 1;
        ctx->key_copy.block(ctx->counter_block, ctx->tag_mask, key);
        set_counter(ctx, 2);
        return;
    }
    // J0 = GHASH(nonce || padding || [0]64 || [bits]64), hashed into the counter block.
    std::uint8_t* j0 = ctx->counter_block;
    const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
    // counter_block, zeroed above, serves as the GHASH accumulator. Example: a 20-byte nonce takes
    // one multiplication for 16 bytes and one for 4 zero-padded bytes. The length block's high
    // half is zero, so only j0[8..15] receive the bit count 160.
    while (length > 0) {
        const std::size_t now = length < 16 ? length : 16;
        for (std::size_t i = 0; i < now; ++i) j0[i] ^= nonce[i];
        ctx->key_copy.ghash_mul(j0, ctx->key_copy.ghash_table);
        nonce += now;
        length -= now;
    }
    std::uint8_t tail[8];
    store_be64(tail, bits);
    for (int i = 0; i < 8; ++i) j0[8 + i] ^= tail[i];
    ctx->key_copy.ghash_mul(j0, ctx->key_copy.ghash_table);
    ctx->key_copy.block(j0, ctx->tag_mask, key);
    // Message data starts at inc32(J0), one past the block that produced tag_mask.
    set_counter(ctx, counter_of(ctx) + 1);
}

int gcm_absorb_aad(gcm_context* ctx, const std::uint8_t* aad, std::size_t length) {
    // AAD is refused once msg_len is nonzero, which includes a finalised context where msg_len is
    // FINISHED.
    if (ctx->msg_len != 0) return 0;
    const std::uint64_t total = ctx->aad_len + length;
    // The check catches 64-bit wraparound and enforces the 2^61-byte AAD limit.
    if (total < ctx->aad_len || total > GCM_MAX_AAD) return 0;
    ctx->aad_len = total;
    unsigned n = ctx->aad_partial;
    while (n != 0 && length > 0) {
        ctx->ghash_acc[n] ^= *aad++;
        --length;
        n = (n + 1) % 16;
        if (n == 0) mul(ctx);
    }
    ctx->aad_partial = n;
    // The input ended inside the pending block.
    if (n != 0) return 1;
    // Example: 37 fresh bytes send 32 to ghash_blocks and XOR the last 5 into the accumulator,
    // leaving aad_partial at 5. The next absorb, the first message data or finalise multiplies
    // that block.
    const std::size_t whole = length & ~std::size_t{15};
    if (whole != 0) {
        ctx->key_copy.ghash_blocks(ctx->ghash_acc, ctx->key_copy.ghash_table, aad, whole);
        aad += whole;
        length -= whole;
    }
    for (std::size_t i = 0; i < length; ++i) ctx->ghash_acc[i] ^= aad[i];
    ctx->aad_partial = static_cast<std::uint32_t>(length);
    return 1;
}

int gcm_encrypt_ctr32(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t length, aes_ctr32_fn ctr32) {
    return crypt_ctr32<true>(ctx, key, in, out, length, ctr32);
}

int gcm_decrypt_ctr32(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t length, aes_ctr32_fn ctr32) {
    return crypt_ctr32<false>(ctx, key, in, out, length, ctr32);
}

int gcm_encrypt_by_block(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t length) {
    return crypt_by_block<true>(ctx, key, in, out, length);
}

int gcm_decrypt_by_block(gcm_context* ctx, const aes_key_schedule* key, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t length) {
    return crypt_by_block<false>(ctx, key, in, out, length);
}

int gcm_check_tag(gcm_context* ctx, const std::uint8_t* tag, std::size_t length) {
    // finalise runs before the arguments are checked, so even a refused call ends the context.
    finalise(ctx);
    // Only the full tag: a caller passing a shorter one would accept forgeries of that length.
    if (tag == nullptr || length != GCM_TAG_LEN) return 0;
    return mem_ct_compare(ctx->ghash_acc, tag, length) == 0 ? 1 : 0;
}

void gcm_compute_tag(gcm_context* ctx, std::uint8_t* out, std::size_t length) {
    finalise(ctx);
    // A shorter length yields a truncated tag. For length above 16, only 16 bytes are written.
    std::memcpy(out, ctx->ghash_acc, length < 16 ? length : 16);
}

}  // namespace qel::lc
