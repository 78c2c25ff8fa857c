// The polynomial layer under ML-DSA: Montgomery and Barrett-style reductions, the NTT and its
// inverse, pointwise and row products, and the rounding functions Power2Round, Decompose,
// MakeHint and UseHint. Nothing here branches on or indexes by a coefficient, except UseHint,
// which runs on public data.

#include <array>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/mldsa_avx2.h"

namespace qel::lc {

namespace {

constexpr std::int32_t INVERSE_NTT_SCALE = 41978;  // 2^64 / 256 mod q: removes 1/256 and one 2^-32

}  // namespace

#if defined(__x86_64__)
bool mldsa_vector_path() { return cpu::has(cpu::feature::avx2); }
#else
bool mldsa_vector_path() { return false; }
#endif

const char* mldsa_impl_name() { return mldsa_vector_path() ? "avx2" : "portable"; }

// Forward NTT (FIPS 204 Algorithm 41) with Montgomery twiddles. No reduction between levels:
// each level adds less than q to the largest magnitude, so |a| < q in gives |a| < 9q out.
void mldsa_poly_ntt_portable(mldsa_poly* a) {
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < MLDSA_N; start += 2 * len) {
            const std::int64_t zeta = mldsa_zetas[static_cast<std::size_t>(++k)];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = mldsa_montgomery_reduce(zeta * a->coeffs[j + len]);
                a->coeffs[j + len] = a->coeffs[j] - t;
                a->coeffs[j] = a->coeffs[j] + t;
            }
        }
    }
}

// Inverse NTT (FIPS 204 Algorithm 42); the final scaling by 41978 also multiplies by 2^32, so a
// pointwise Montgomery product followed by this transform is the plain ring product.
void mldsa_poly_ntt_inverse_portable(mldsa_poly* a) {
    int k = MLDSA_N;
    for (int len = 1; len < MLDSA_N; len <<= 1) {
        for (int start = 0; start < MLDSA_N; start += 2 * len) {
            const std::int64_t zeta = -mldsa_zetas[static_cast<std::size_t>(--k)];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = a->coeffs[j];
                a->coeffs[j] = t + a->coeffs[j + len];
                a->coeffs[j + len] = mldsa_montgomery_reduce(zeta * (t - a->coeffs[j + len]));
            }
        }
    }
    for (auto& c : a->coeffs) c = mldsa_montgomery_reduce(std::int64_t{INVERSE_NTT_SCALE} * c);
}

void mldsa_poly_pointwise_montgomery_portable(mldsa_poly* a, const mldsa_poly* b) {
    for (int i = 0; i < MLDSA_N; ++i) {
        a->coeffs[i] = mldsa_montgomery_reduce(std::int64_t{a->coeffs[i]} * b->coeffs[i]);
    }
}

template <int L>
void mldsa_polyvec_pointwise_acc_portable(mldsa_poly* out, const mldsa_polyvec<L>* row, const mldsa_polyvec<L>* vec) {
    for (int i = 0; i < MLDSA_N; ++i) {
        std::int64_t sum = 0;
        for (int l = 0; l < L; ++l) sum += std::int64_t{row->vec[l].coeffs[i]} * vec->vec[l].coeffs[i];
        out->coeffs[i] = mldsa_montgomery_reduce(sum);
    }
}

template void mldsa_polyvec_pointwise_acc_portable<4>(mldsa_poly*, const mldsa_polyvec<4>*, const mldsa_polyvec<4>*);
template void mldsa_polyvec_pointwise_acc_portable<5>(mldsa_poly*, const mldsa_polyvec<5>*, const mldsa_polyvec<5>*);
template void mldsa_polyvec_pointwise_acc_portable<7>(mldsa_poly*, const mldsa_polyvec<7>*, const mldsa_polyvec<7>*);

void mldsa_poly_reduce32(mldsa_poly* a) {
    for (auto& c : a->coeffs) c = mldsa_reduce32(c);
}

void mldsa_poly_caddq_portable(mldsa_poly* a) {
    for (auto& c : a->coeffs) c = mldsa_caddq(c);
}

void mldsa_poly_shiftl(mldsa_poly* a) {
    for (auto& c : a->coeffs) c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) << MLDSA_D);
}

void mldsa_poly_add(mldsa_poly* a, const mldsa_poly* b) {
    for (int i = 0; i < MLDSA_N; ++i) a->coeffs[i] += b->coeffs[i];
}

void mldsa_poly_sub(mldsa_poly* a, const mldsa_poly* b) {
    for (int i = 0; i < MLDSA_N; ++i) a->coeffs[i] -= b->coeffs[i];
}

void mldsa_poly_power2round(mldsa_poly* a1, mldsa_poly* a) {
    for (int i = 0; i < MLDSA_N; ++i) a1->coeffs[i] = mldsa_power2round(&a->coeffs[i], a->coeffs[i]);
}

// Decompose (FIPS 204 Algorithm 36) without division: a1 = round(a / (2 gamma2)) by a fixed-point
// multiply, the top range q - gamma2 .. q - 1 folded to a1 = 0, then a0 centred by a mask.
template <std::int32_t GAMMA2>
std::int32_t mldsa_decompose(std::int32_t* a0, std::int32_t a) {
    static_assert(GAMMA2 == MLDSA_GAMMA2_32 || GAMMA2 == MLDSA_GAMMA2_88);
    std::int32_t a1 = (a + 127) >> 7;
    if constexpr (GAMMA2 == MLDSA_GAMMA2_32) {
        a1 = (a1 * 1025 + (1 << 21)) >> 22;
        a1 &= 15;
    } else {
        a1 = (a1 * 11275 + (1 << 23)) >> 24;
        a1 ^= ((43 - a1) >> 31) & a1;
    }
    std::int32_t low = a - a1 * 2 * GAMMA2;
    low -= (((MLDSA_Q - 1) / 2 - low) >> 31) & MLDSA_Q;
    *a0 = low;
    return a1;
}

template std::int32_t mldsa_decompose<MLDSA_GAMMA2_32>(std::int32_t*, std::int32_t);
template std::int32_t mldsa_decompose<MLDSA_GAMMA2_88>(std::int32_t*, std::int32_t);

// MakeHint on the corrected low part: the high part of w - c s2 + c t0 differs from that of w
// exactly when a0 leaves [-gamma2, gamma2], or sits on -gamma2 with a non-zero high part.
template <std::int32_t GAMMA2>
int mldsa_make_hint(std::int32_t a0, std::int32_t a1) {
    const std::uint32_t shifted = static_cast<std::uint32_t>(a0 + GAMMA2);
    const int outside = shifted > static_cast<std::uint32_t>(2 * GAMMA2);
    const int on_lower_edge = (a0 == -GAMMA2) & (a1 != 0);
    return outside | on_lower_edge;
}

template int mldsa_make_hint<MLDSA_GAMMA2_32>(std::int32_t, std::int32_t);
template int mldsa_make_hint<MLDSA_GAMMA2_88>(std::int32_t, std::int32_t);

template <std::int32_t GAMMA2>
std::int32_t mldsa_use_hint(std::int32_t a, int hint) {
    std::int32_t a0;
    const std::int32_t a1 = mldsa_decompose<GAMMA2>(&a0, a);
    if (hint == 0) return a1;
    if constexpr (GAMMA2 == MLDSA_GAMMA2_32) {
        return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
    } else {
        if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
        return a1 == 0 ? 43 : a1 - 1;
    }
}

template std::int32_t mldsa_use_hint<MLDSA_GAMMA2_32>(std::int32_t, int);
template std::int32_t mldsa_use_hint<MLDSA_GAMMA2_88>(std::int32_t, int);

template <std::int32_t GAMMA2>
void mldsa_poly_decompose_portable(mldsa_poly* a1, mldsa_poly* a) {
    for (int i = 0; i < MLDSA_N; ++i) a1->coeffs[i] = mldsa_decompose<GAMMA2>(&a->coeffs[i], a->coeffs[i]);
}

template void mldsa_poly_decompose_portable<MLDSA_GAMMA2_32>(mldsa_poly*, mldsa_poly*);
template void mldsa_poly_decompose_portable<MLDSA_GAMMA2_88>(mldsa_poly*, mldsa_poly*);

template <std::int32_t GAMMA2>
void mldsa_poly_use_hint_portable(mldsa_poly* a, const mldsa_poly* hint) {
    for (int i = 0; i < MLDSA_N; ++i) a->coeffs[i] = mldsa_use_hint<GAMMA2>(a->coeffs[i], hint->coeffs[i]);
}

template void mldsa_poly_use_hint_portable<MLDSA_GAMMA2_32>(mldsa_poly*, const mldsa_poly*);
template void mldsa_poly_use_hint_portable<MLDSA_GAMMA2_88>(mldsa_poly*, const mldsa_poly*);

// The infinity-norm test on secret-derived values: |a| by a mask, the comparison by the sign of
// (bound - 1) - |a|, every coefficient folded into one word before the single decision.
int mldsa_poly_chknorm_portable(const mldsa_poly* a, std::int32_t bound) {
    std::uint32_t over = 0;
    for (const std::int32_t c : a->coeffs) {
        const std::int32_t sign = c >> 31;
        const std::int32_t magnitude = c ^ ((-c ^ c) & sign);
        over |= static_cast<std::uint32_t>(((bound - 1) - magnitude) >> 31);
    }
    return static_cast<int>(over & 1);
}

// ---- Dispatch: the vector kernel where the capability vector allows, at every call ----

#if defined(__x86_64__)
#define QEL_LC_MLDSA_VECTOR(call) \
    if (mldsa_vector_path()) {    \
        call;                     \
        return;                   \
    }
#else
#define QEL_LC_MLDSA_VECTOR(call)
#endif

void mldsa_poly_ntt(mldsa_poly* a) {
    QEL_LC_MLDSA_VECTOR(mldsa_ntt_avx2(a, mldsa_avx2_consts.data()))
    mldsa_poly_ntt_portable(a);
}

void mldsa_poly_ntt_inverse(mldsa_poly* a) {
    QEL_LC_MLDSA_VECTOR(mldsa_ntt_inverse_avx2(a, mldsa_avx2_consts.data()))
    mldsa_poly_ntt_inverse_portable(a);
}

void mldsa_poly_to_vector_order(mldsa_poly* a) { QEL_LC_MLDSA_VECTOR(mldsa_ntt_reorder_avx2(a)) }

void mldsa_poly_pointwise_montgomery(mldsa_poly* a, const mldsa_poly* b) {
    QEL_LC_MLDSA_VECTOR(mldsa_pointwise_avx2(a, b, mldsa_avx2_consts.data()))
    mldsa_poly_pointwise_montgomery_portable(a, b);
}

template <int L>
void mldsa_polyvec_pointwise_acc(mldsa_poly* out, const mldsa_polyvec<L>* row, const mldsa_polyvec<L>* vec) {
    if constexpr (L == 4) QEL_LC_MLDSA_VECTOR(mldsa_pointwise_acc4_avx2(out, row, vec, mldsa_avx2_consts.data()))
    if constexpr (L == 5) QEL_LC_MLDSA_VECTOR(mldsa_pointwise_acc5_avx2(out, row, vec, mldsa_avx2_consts.data()))
    if constexpr (L == 7) QEL_LC_MLDSA_VECTOR(mldsa_pointwise_acc7_avx2(out, row, vec, mldsa_avx2_consts.data()))
    mldsa_polyvec_pointwise_acc_portable<L>(out, row, vec);
}

template void mldsa_polyvec_pointwise_acc<4>(mldsa_poly*, const mldsa_polyvec<4>*, const mldsa_polyvec<4>*);
template void mldsa_polyvec_pointwise_acc<5>(mldsa_poly*, const mldsa_polyvec<5>*, const mldsa_polyvec<5>*);
template void mldsa_polyvec_pointwise_acc<7>(mldsa_poly*, const mldsa_polyvec<7>*, const mldsa_polyvec<7>*);

void mldsa_poly_caddq(mldsa_poly* a) {
    QEL_LC_MLDSA_VECTOR(mldsa_caddq_avx2(a))
    mldsa_poly_caddq_portable(a);
}

template <std::int32_t GAMMA2>
void mldsa_poly_decompose(mldsa_poly* a1, mldsa_poly* a) {
    if constexpr (GAMMA2 == MLDSA_GAMMA2_32) QEL_LC_MLDSA_VECTOR(mldsa_decompose_32_avx2(a1, a))
    if constexpr (GAMMA2 == MLDSA_GAMMA2_88) QEL_LC_MLDSA_VECTOR(mldsa_decompose_88_avx2(a1, a))
    mldsa_poly_decompose_portable<GAMMA2>(a1, a);
}

template void mldsa_poly_decompose<MLDSA_GAMMA2_32>(mldsa_poly*, mldsa_poly*);
template void mldsa_poly_decompose<MLDSA_GAMMA2_88>(mldsa_poly*, mldsa_poly*);

template <std::int32_t GAMMA2>
void mldsa_poly_use_hint(mldsa_poly* a, const mldsa_poly* hint) {
    if constexpr (GAMMA2 == MLDSA_GAMMA2_32) QEL_LC_MLDSA_VECTOR(mldsa_use_hint_32_avx2(a, hint))
    if constexpr (GAMMA2 == MLDSA_GAMMA2_88) QEL_LC_MLDSA_VECTOR(mldsa_use_hint_88_avx2(a, hint))
    mldsa_poly_use_hint_portable<GAMMA2>(a, hint);
}

template void mldsa_poly_use_hint<MLDSA_GAMMA2_32>(mldsa_poly*, const mldsa_poly*);
template void mldsa_poly_use_hint<MLDSA_GAMMA2_88>(mldsa_poly*, const mldsa_poly*);

int mldsa_poly_chknorm(const mldsa_poly* a, std::int32_t bound) {
#if defined(__x86_64__)
    if (mldsa_vector_path()) return mldsa_chknorm_avx2(a, bound);
#endif
    return mldsa_poly_chknorm_portable(a, bound);
}

#undef QEL_LC_MLDSA_VECTOR

}  // namespace qel::lc
