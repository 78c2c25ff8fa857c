#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

constexpr int LG_LITTLE_R = BN_BITS2;

// -w^-1 mod 2^64 for an odd w, in constant time. Invariant after i rounds, as 128-bit values:
// u * 2 * alpha - v * beta = 2^(64 - i), with alpha = 2^63 and beta = w.
bn_word bn_neg_inv_mod_r_u64(bn_word w) {
    const bn_word alpha = bn_word{1} << (LG_LITTLE_R - 1);
    const bn_word beta = w;
    bn_word u = 1;
    bn_word v = 0;
    for (int i = 0; i < LG_LITTLE_R; i++) {
        const bn_word mask = 0 - (u & 1);
        const bn_word beta_m = beta & value_barrier_w(mask);
        // (u + beta_m) / 2 without overflow.
        u = ((u ^ beta_m) >> 1) + (u & beta_m);
        v = (v >> 1) + (alpha & mask);
        if (!constant_time_declassify_int((static_cast<bn_dword>(1) << (LG_LITTLE_R - 1 - i)) ==
                                          static_cast<bn_dword>(u) * 2 * alpha - static_cast<bn_dword>(v) * beta)) {
            assertion_failed(
                "(BN_ULLONG)(1) << (LG_LITTLE_R - i) == ((BN_ULLONG)u * 2 * alpha) - ((BN_ULLONG)v * beta)",
                QEL_LC_FILE, __LINE__, __func__);
        }
    }
    if (!constant_time_declassify_int(1 == static_cast<bn_dword>(u) * 2 * alpha - static_cast<bn_dword>(v) * beta)) {
        assertion_failed("constant_time_declassify_int(1 == ((uint128_t)u * 2 * alpha) - ((uint128_t)v * beta))",
                         QEL_LC_FILE, __LINE__, __func__);
    }
    return v;
}

}  // namespace

bn_word bn_mont_n0(const bignum* n) {
    QEL_LC_ASSERT(!BN_is_zero(n));
    QEL_LC_ASSERT(!BN_is_negative(n));
    QEL_LC_ASSERT(BN_is_odd(n));
    const bn_word low = n->d[0];
    if (low % 2 != 1) assertion_failed("n % 2 == 1", QEL_LC_FILE, __LINE__, __func__);
    return bn_neg_inv_mod_r_u64(low);
}

}  // namespace qel::lc
