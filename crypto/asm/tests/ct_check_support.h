// Shared by the constant-time checks that run under valgrind memcheck.
#pragma once

#include <valgrind/memcheck.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::lc::testing {

/** True when every byte of the buffer has undefined bits for memcheck (a cleared top bit is defined). */
inline bool all_undefined(const void* data, size_t size) {
    std::array<uint8_t, 96> vbits{};  // room for a Jacobian P-256 point
    if (size > vbits.size() || VALGRIND_GET_VBITS(data, vbits.data(), size) != 1) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        if (vbits[i] == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace qel::lc::testing
