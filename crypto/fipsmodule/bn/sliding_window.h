#pragma once

// The left-to-right sliding window of the variable-time exponentiations, over any representation:
// the caller supplies the exponent's bits and the steps on its own values.

#include <cstddef>

#include "crypto/internal.h"

namespace qel::lc {

/** Window size of the variable-time sliding window for an exponent of `bits` bits. */
inline int window_bits_for_exponent_size(std::size_t bits) {
    if (bits > 671) return 6;
    if (bits > 239) return 5;
    if (bits > 79) return 4;
    if (bits > 23) return 3;
    return 1;
}

/**
 * Walks the exponent's `bits` bits from the top over a table of the odd powers a^1, a^3, ...,
 * a^(2^window - 1), entry i holding a^(2i + 1): `load(i)` sets the running value to entry i for the
 * first window; after that every zero bit squares it (`square()`), and every window of at most
 * `window` bits that starts at a one bit and ends in one squares it once per bit and multiplies it by
 * the window's entry (`multiply(i)`). `bit(n)` tells whether bit n of the exponent is set. Stops with
 * false as soon as a step returns false.
 */
template <class Bit, class Load, class Square, class Multiply>
bool sliding_window_walk(std::size_t bits, int window, Bit bit, Load load, Square square, Multiply multiply) {
    const auto width = static_cast<std::size_t>(window);
    bool r_is_one = true;
    std::size_t wstart = bits - 1;
    for (;;) {
        if (!bit(wstart)) {
            if (!r_is_one && !square()) return false;
            if (wstart == 0) break;
            wstart--;
            continue;
        }
        // The longest window of at most `window` bits that starts here and ends in a one bit.
        std::size_t wvalue = 1;
        std::size_t wend = 0;
        for (std::size_t i = 1; i < width && i <= wstart; i++) {
            if (bit(wstart - i)) {
                wvalue = (wvalue << (i - wend)) | 1;
                wend = i;
            }
        }
        QEL_LC_ASSERT(wvalue & 1);
        QEL_LC_ASSERT(wvalue < (std::size_t{1} << window));
        if (r_is_one) {
            if (!load(wvalue >> 1)) return false;
        } else {
            for (std::size_t i = 0; i < wend + 1; i++) {
                if (!square()) return false;
            }
            if (!multiply(wvalue >> 1)) return false;
        }
        r_is_one = false;
        if (wstart == wend) break;
        wstart -= wend + 1;
    }
    QEL_LC_ASSERT(!r_is_one);
    return true;
}

}  // namespace qel::lc
