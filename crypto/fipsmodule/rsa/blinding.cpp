// Blinding records: the random factor x^e that hides the input of a private operation from its
// timing, and x^-1 that removes it again. A record draws fresh factors on its first use and every
// 32nd use after; the uses in between square both factors.

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

blinding_record* blinding_new() {
    auto* record = static_cast<blinding_record*>(mem_zalloc(sizeof(blinding_record)));
    if (record == nullptr) return nullptr;
    record->blind_factor = bn_new();
    record->unblind_factor = bn_new();
    if (record->blind_factor == nullptr || record->unblind_factor == nullptr) {
        blinding_free(record);
        return nullptr;
    }
    record->uses = BLINDING_REFRESH_USES;
    return record;
}

void blinding_free(blinding_record* record) {
    if (record == nullptr) return;
    bn_clear_free(record->blind_factor);
    bn_clear_free(record->unblind_factor);
    OPENSSL_free(record);
}

void blinding_invalidate(blinding_record* record) { record->uses = BLINDING_REFRESH_USES; }

namespace {

int draw_factors(blinding_record* record, const bignum* e, const bn_mont_ctx* mont, BN_CTX* ctx) {
    int no_inverse = 0;
    // x is uniform in [1, n); x * R^-1 inverted gives x^-1 * R, the Montgomery form of x^-1.
    return bn_words_rand_in_range(record->blind_factor, 1, &mont->N) &&
           bn_mont_decode(record->unblind_factor, record->blind_factor, mont, ctx) &&
           bn_mod_inverse_with_blinding(record->unblind_factor, &no_inverse, record->unblind_factor, mont, ctx) &&
           BN_mod_exp_mont(record->blind_factor, record->blind_factor, e, &mont->N, ctx, mont) &&
           bn_mont_encode(record->blind_factor, record->blind_factor, mont, ctx);
}

}  // namespace

int blinding_apply(bignum* f, blinding_record* record, const bignum* e, const bn_mont_ctx* mont, BN_CTX* ctx) {
    const std::uint32_t uses = record->uses;
    record->uses = uses + 1;
    if (uses == BLINDING_REFRESH_USES) {
        if (!draw_factors(record, e, mont, ctx)) {
            QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
            record->uses = BLINDING_REFRESH_USES;
            return 0;
        }
        record->uses = 0;
    } else if (!BN_mod_mul_montgomery(record->blind_factor, record->blind_factor, record->blind_factor, mont, ctx) ||
               !BN_mod_mul_montgomery(record->unblind_factor, record->unblind_factor, record->unblind_factor, mont,
                                      ctx)) {
        record->uses = BLINDING_REFRESH_USES;
        return 0;
    }
    return BN_mod_mul_montgomery(f, f, record->blind_factor, mont, ctx);
}

int blinding_remove(bignum* f, const blinding_record* record, const bn_mont_ctx* mont, BN_CTX* ctx) {
    return BN_mod_mul_montgomery(f, f, record->unblind_factor, mont, ctx);
}

}  // namespace qel::lc
