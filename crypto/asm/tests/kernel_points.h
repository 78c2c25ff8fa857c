// Points of the curves in the form their scalar-multiplication kernels take, for the constant-time
// checks and the benchmarks: any point of the curve does, but a real one keeps every routine on
// its usual path.
#pragma once

#include <array>
#include <cstdint>

namespace qel::lc::testing {

/** The P-256 base point in Jacobian Montgomery form (coordinates times 2^256 mod p, Z = R mod p). */
constexpr std::array<uint64_t, 12> p256_base_point{0x79e730d418a9143c, 0x75ba95fc5fedb601, 0x79fb732b77622510,
                                                   0x18905f76a53755c6, 0xddf25357ce95560a, 0x8b4ab8e4ba19e45c,
                                                   0xd2e88688dd21f325, 0x8571ff1825885d85, 0x0000000000000001,
                                                   0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};

/** The P-521 base point in Jacobian form with Z = 1, nine limbs a coordinate. */
constexpr std::array<uint64_t, 27> p521_base_point{0xf97e7e31c2e5bd66,
                                                   0x3348b3c1856a429b,
                                                   0xfe1dc127a2ffa8de,
                                                   0xa14b5e77efe75928,
                                                   0xf828af606b4d3dba,
                                                   0x9c648139053fb521,
                                                   0x9e3ecb662395b442,
                                                   0x858e06b70404e9cd,
                                                   0x00000000000000c6,
                                                   0x88be94769fd16650,
                                                   0x353c7086a272c240,
                                                   0xc550b9013fad0761,
                                                   0x97ee72995ef42640,
                                                   0x17afbd17273e662c,
                                                   0x98f54449579b4468,
                                                   0x5c8a5fb42c7d1bd9,
                                                   0x39296a789a3bc004,
                                                   0x0000000000000118,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0};

}  // namespace qel::lc::testing
