/*
 * Pools temporary big numbers for nested computations. bn_ctx_start records the current pool index
 * on a frame stack. bn_ctx_get hands out the next pooled number, zeroed, and creates one when the
 * pool is used up. BN_STACK_pop rewinds the index to the recorded value, so the next frame reuses
 * those numbers. Once error is set, start and pop do nothing and get returns null, so every start
 * must be matched by a pop on the same context.
 */
#include <cstring>

#include "crypto/internal.h"
#include "crypto/stack/stack.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

void call_bignum_free(stack_free_fn release, void* element) { release(element); }

void release_bignum(void* element) { bignum_free(static_cast<bignum*>(element)); }

// Opens a frame; false when the frame stack cannot grow.
bool frames_push(BN_CTX* ctx) {
    if (ctx->depth == ctx->capacity) {
        // Growth is by half, starting at 32: 32, 48, 72, 108.
        const std::size_t new_capacity = ctx->capacity == 0 ? 32 : ctx->depth * 3 / 2;
        // The array's size in bytes must fit: 3 * depth below 2^62 keeps 8 * new_capacity in range.
        if (ctx->depth >= (std::size_t{1} << 62) / 3 || new_capacity <= ctx->depth) return false;
        auto* grown = static_cast<std::size_t*>(OPENSSL_realloc(ctx->frames, new_capacity * sizeof(std::size_t)));
        if (grown == nullptr) return false;
        ctx->frames = grown;
        ctx->capacity = new_capacity;
    }
    // The saved count is what BN_STACK_pop restores, releasing every number handed out inside this
    // frame.
    ctx->frames[ctx->depth++] = ctx->used;
    return true;
}

}  // namespace

BN_CTX* bn_ctx_new() { return static_cast<BN_CTX*>(mem_zalloc(sizeof(BN_CTX))); }

void BN_CTX_free(BN_CTX* ctx) {
    if (ctx == nullptr) return;
    // Frames must be balanced unless an operation failed part-way.
    if (!(ctx->used == 0 || ctx->error)) {
        assertion_failed("ctx->used == 0 || ctx->error", QEL_LC_FILE, __LINE__, __func__);
    }
    // Each pooled number is freed through release_bignum before the stack itself.
    stack_pop_free(ctx->pool, call_bignum_free, release_bignum);
    OPENSSL_free(ctx->frames);
    OPENSSL_free(ctx);
}

void bn_ctx_start(BN_CTX* ctx) {
    // No frame is pushed after an error; BN_STACK_pop also returns early then, so depth is never
    // decremented for a frame that was not pushed.
    if (ctx->error) return;
    if (!frames_push(ctx)) {
        ctx->error = 1;
        ctx->error_unreported = 1;
    }
}

bignum* bn_ctx_get(BN_CTX* ctx) {
    if (ctx->error) {
        if (ctx->error_unreported) {
            // A failed frame push is reported here, once, on the first get that follows it.
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::TOO_MANY_TEMPORARY_VARIABLES);
            ctx->error_unreported = 0;
        }
        return nullptr;
    }
    if (ctx->pool == nullptr) {
        ctx->pool = stack_new_null();
        if (ctx->pool == nullptr) {
            ctx->error = 1;
            return nullptr;
        }
    }
    // used equals the pool size only when every pooled number is in use; only then is a new one
    // allocated.
    if (ctx->used == stack_num(ctx->pool)) {
        bignum* fresh = bn_new();
        if (fresh == nullptr || stack_push(ctx->pool, fresh) == 0) {
            QEL_LC_PUT_ERROR(lib::BN, bn_reason::TOO_MANY_TEMPORARY_VARIABLES);
            bignum_free(fresh);
            ctx->error = 1;
            return nullptr;
        }
    }
    auto* bn = static_cast<bignum*>(stack_value(ctx->pool, ctx->used));
    // A reused number still holds its value from an earlier frame.
    bn_zero(bn);
    ctx->used++;
    return bn;
}

void BN_STACK_pop(BN_CTX* ctx) {
    if (ctx->error) return;
    QEL_LC_ASSERT(ctx->depth > 0);
    ctx->used = ctx->frames[--ctx->depth];
}

}  // namespace qel::lc
