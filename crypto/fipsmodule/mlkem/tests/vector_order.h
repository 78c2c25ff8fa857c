#pragma once

// The vector order written out for tests: within each half of 128 coefficients, standard index
// 8b + a sits at position 16a + b.

#include "crypto/fipsmodule/mlkem/mlkem.h"

namespace qel::lc::testing {

inline int vector_position(int i) {
    const int half = i & ~127, a = i & 7, b = (i & 127) >> 3;
    return half + 16 * a + b;
}

inline mlkem_poly to_vector(const mlkem_poly& p) {
    mlkem_poly v;
    for (int i = 0; i < MLKEM_N; ++i) v.coeffs[vector_position(i)] = p.coeffs[i];
    return v;
}

inline mlkem_poly to_standard(const mlkem_poly& v) {
    mlkem_poly p;
    for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = v.coeffs[vector_position(i)];
    return p;
}

/** Where standard index i of an NTT-domain polynomial sits on the path the layer takes now. */
inline int ntt_position(int i) { return mlkem_vector_path() ? vector_position(i) : i; }

}  // namespace qel::lc::testing
