/*
 * Implements the Keccak-f[1600] sponge behind SHA3-224/256/384/512, SHAKE128/256 and Keccak-256.
 * Init picks the rate (block_size), the output size and the padding byte. Absorbing buffers
 * partial blocks in buf and passes whole blocks to Keccak1600_Absorb. Padding closes the input,
 * and final or squeeze read output. The state field moves from ABSORB to SQUEEZE or FINAL, and
 * absorbing is refused outside ABSORB. buf holds unabsorbed input at its front while absorbing,
 * and a squeezed block whose last buf_load bytes are unread while squeezing.
 */
#include <cstring>

#include "crypto/internal.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {

namespace {

void init_sponge(sha3_ctx* ctx, std::size_t rate, std::size_t md_size, std::uint8_t pad) {
    sha3_reset(ctx);
    ctx->block_size = rate;
    ctx->md_size = md_size;
    ctx->pad = pad;
}

}  // namespace

// Clears the lanes and the buffer fill so the context can be reused.
void sha3_reset(sha3_ctx* ctx) {
    std::memset(ctx->A, 0, sizeof(ctx->A));
    ctx->buf_load = 0;
    ctx->state = KECCAK1600_STATE_ABSORB;
}

int sha3_init(sha3_ctx* ctx, std::size_t bits) {
    if (ctx == nullptr) return 0;
    if (bits != 224 && bits != 256 && bits != 384 && bits != 512) return 0;
    // The rate is the 1600-bit state minus twice the digest width, in bytes. For example, 256 bits
    // gives (1600 - 512) / 8 = 136 bytes and a 32-byte digest, and 512 bits gives 72 bytes.
    init_sponge(ctx, (1600 - 2 * bits) / 8, bits / 8, SHA3_PAD_CHAR);
    return 1;
}

int shake_init(sha3_ctx* ctx, std::size_t rate) {
    if (ctx == nullptr) return 0;
    if (rate != SHAKE128_BLOCKSIZE && rate != SHAKE256_BLOCKSIZE) return 0;
    // md_size is 0 because the output length is given later, to shake_final or shake_squeeze.
    init_sponge(ctx, rate, 0, SHAKE_PAD_CHAR);
    return 1;
}

int keccak256_init(sha3_ctx* ctx) {
    if (ctx == nullptr) return 0;
    // Same rate and output size as SHA3-256; only the padding byte differs.
    init_sponge(ctx, 136, 32, KECCAK_PAD_CHAR);
    return 1;
}

int sha3_absorb(sha3_ctx* ctx, const void* data_in, std::size_t length) {
    if (ctx->state != KECCAK1600_STATE_ABSORB) return 0;
    const auto* data = static_cast<const std::uint8_t*>(data_in);
    const std::size_t rate = ctx->block_size;
    // A partly filled buffer is topped up first, so input stays in order.
    if (ctx->buf_load != 0) {
        const std::size_t room = rate - ctx->buf_load;
        // With rate 136, buf_load 100 and length 20, room is 36, so the bytes are only copied and
        // buf_load becomes 120.
        if (length < room) {
            std::memcpy(ctx->buf + ctx->buf_load, data, length);
            ctx->buf_load += length;
            return 1;
        }
        std::memcpy(ctx->buf + ctx->buf_load, data, room);
        Keccak1600_Absorb(ctx->A, ctx->buf, rate, rate);
        ctx->buf_load = 0;
        data += room;
        length -= room;
    }
    // Keccak1600_Absorb consumes whole blocks; the rest it reports are the trailing bytes of data,
    // which are kept for the next call or for padding.
    const std::size_t rest = Keccak1600_Absorb(ctx->A, data, length, rate);
    if (rest != 0) {
        std::memcpy(ctx->buf, data + length - rest, rest);
        ctx->buf_load = rest;
    }
    return 1;
}

int shake_absorb(sha3_ctx* ctx, const void* data, std::size_t length) {
    // A null pointer is accepted only with zero length, and zero length succeeds without touching
    // the state.
    if (ctx == nullptr || (data == nullptr && length != 0)) return 0;
    if (length == 0) return 1;
    return sha3_absorb(ctx, data, length);
}

int keccak256_update(sha3_ctx* ctx, const void* data, std::size_t length) {
    if (ctx == nullptr) return 0;
    // Absorbs only with data, a nonzero length and a context that has a rate; otherwise it
    // succeeds only for zero length.
    if (data != nullptr && length != 0 && ctx->block_size != 0) return sha3_absorb(ctx, data, length);
    return length == 0 ? 1 : 0;
}

int sha3_pad(sha3_ctx* ctx) {
    if (ctx->state != KECCAK1600_STATE_ABSORB) return 0;
    const std::size_t rate = ctx->block_size;
    const std::size_t n = ctx->buf_load;
    // Zeroes the unused tail, so leftover bytes from an earlier block cannot enter the padding.
    std::memset(ctx->buf + n, 0, rate - n);
    // The padding byte and the end bit share a byte when only one was free.
    ctx->buf[n] = ctx->pad;
    ctx->buf[rate - 1] |= 0x80;
    Keccak1600_Absorb(ctx->A, ctx->buf, rate, rate);
    // Leaves buf_load at 0, so the first shake_squeeze after padding finds no unread bytes in buf.
    ctx->buf_load = 0;
    return 1;
}

int sha3_final(std::uint8_t* out, sha3_ctx* ctx) {
    if (out == nullptr || ctx == nullptr) return 0;
    // A context from shake_init has md_size 0; here it returns 1 with nothing written, and its
    // output comes from shake_final or shake_squeeze.
    if (ctx->md_size == 0) return 1;
    if (!sha3_pad(ctx)) return 0;
    // The padding has just permuted: the first piece is read as it stands.
    Keccak1600_Squeeze(ctx->A, out, ctx->md_size, ctx->block_size, 0);
    ctx->state = KECCAK1600_STATE_FINAL;
    return 1;
}

int keccak256_final(std::uint8_t* out, sha3_ctx* ctx) { return sha3_final(out, ctx); }

int shake_final(std::uint8_t* out, sha3_ctx* ctx, std::size_t length) {
    if (out == nullptr || ctx == nullptr) return 0;
    // Records the requested length; a length of zero returns before padding, leaving the context
    // still absorbing.
    ctx->md_size = length;
    if (length == 0) return 1;
    if (!sha3_pad(ctx)) return 0;
    Keccak1600_Squeeze(ctx->A, out, length, ctx->block_size, 0);
    ctx->state = KECCAK1600_STATE_FINAL;
    return 1;
}

int shake_squeeze(std::uint8_t* out, sha3_ctx* ctx, std::size_t length) {
    if (out == nullptr || ctx == nullptr) return 0;
    ctx->md_size = length;
    if (length == 0) return 1;
    // After shake_final, no further output is given.
    if (ctx->state == KECCAK1600_STATE_FINAL) return 0;
    if (ctx->state == KECCAK1600_STATE_ABSORB) {
        // The phase stays "absorbing" until output is taken, so the first block is read without
        // another permutation.
        if (!sha3_pad(ctx)) return 0;
    }
    const std::size_t rate = ctx->block_size;

    // Unread bytes of the last block are its last buf_load bytes.
    if (ctx->buf_load != 0) {
        const std::size_t unread = ctx->buf_load;
        const std::uint8_t* from = ctx->buf + rate - unread;
        // With rate 168, an earlier call that took 100 bytes leaves buf_load 68. A request for 50
        // copies from buf + 118 and leaves 18.
        if (unread >= length) {
            std::memcpy(out, from, length);
            ctx->buf_load -= length;
            return 1;
        }
        std::memcpy(out, from, unread);
        out += unread;
        length -= unread;
        ctx->buf_load = 0;
    }

    // Exactly one rate's worth falls through to the buffered path. With rate 136 and length 300,
    // 272 bytes go straight to out, and the remaining 28 come from a buffered block, leaving
    // buf_load 108. The last argument is nonzero once output has already been read from the
    // current state.
    if (length > rate) {
        const std::size_t whole = length - length % rate;
        Keccak1600_Squeeze(ctx->A, out, whole, rate, ctx->state == KECCAK1600_STATE_SQUEEZE);
        ctx->state = KECCAK1600_STATE_SQUEEZE;
        out += whole;
        length -= whole;
        if (length == 0) return 1;
    }

    Keccak1600_Squeeze(ctx->A, ctx->buf, rate, rate, ctx->state == KECCAK1600_STATE_SQUEEZE);
    std::memcpy(out, ctx->buf, length);
    ctx->state = KECCAK1600_STATE_SQUEEZE;
    // The unread tail of the buffered block is what the next call takes first.
    ctx->buf_load = rate - length;
    return 1;
}

std::uint8_t* sha3_256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha3_ctx ctx;
    // shake_absorb serves here only as the null and zero-length guard around sha3_absorb; the
    // short-circuit stops at the first failure, which returns nullptr.
    const int ok = sha3_init(&ctx, 256) && shake_absorb(&ctx, data, length) && sha3_final(out, &ctx);
    mem_cleanse(&ctx, sizeof(ctx));
    return ok ? out : nullptr;
}

std::uint8_t* sha3_512_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha3_ctx ctx;
    const int ok = sha3_init(&ctx, 512) && shake_absorb(&ctx, data, length) && sha3_final(out, &ctx);
    mem_cleanse(&ctx, sizeof(ctx));
    return ok ? out : nullptr;
}

std::uint8_t* shake256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                               std::size_t out_length) {
    sha3_ctx ctx;
    const int ok =
        shake_init(&ctx, SHAKE256_BLOCKSIZE) && shake_absorb(&ctx, data, length) && shake_final(out, &ctx, out_length);
    mem_cleanse(&ctx, sizeof(ctx));
    return ok ? out : nullptr;
}

}  // namespace qel::lc
