// P-384 and P-521 scalar multiplication through the curve methods, as EC keys and ECDH reach them:
// a variable point (2G, as OpenSSL's side takes) and the generator. The product stays Jacobian, as
// OpenSSL's stays in its internal form.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/fipsmodule/ec/ec.h"

namespace {

using namespace qel::lc;

// The scalars of the OpenSSL side (openssl_p384_bench.cpp, openssl_p521_bench.cpp), big-endian hex.
constexpr const char* kP384Scalar =
    "3e5466cf34e90c6c452821e638d01377082efa98ec4e6c89a4093822299f31d013198a2e03707344243f6a8885a308d3";
constexpr const char* kP521Scalar =
    "1233f84d5b5b5470917c0ac29b7c97c50ddbe5466cf34e90c6c452821e638d01377082efa98ec4e6c89a4093822299f31d0"
    "13198a2e03707344243f6a8885a308d3";

ec_scalar scalar_from_hex(const EC_GROUP* group, const std::string& hex) {
    std::string padded = std::string(hex.size() % 2, '0') + hex;
    std::uint8_t bytes[EC_MAX_BYTES + 1] = {};
    const std::size_t len = padded.size() / 2;
    for (std::size_t i = 0; i < len; i++) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(padded.substr(2 * i, 2), nullptr, 16));
    }
    ec_scalar s{};
    bn_words_from_big_endian(s.words, static_cast<std::size_t>(group->order.N.width), bytes, len);
    return s;
}

void method_mul(benchmark::State& state, const EC_GROUP* (*curve)(), const char* scalar_hex, bool base) {
    const EC_GROUP* group = curve();
    const ec_scalar k = scalar_from_hex(group, scalar_hex);
    ec_jacobian_point point, out;
    group->method->point_double(group, &point, &group->generator.raw);
    for (auto _ : state) {
        if (base) {
            group->method->scalar_mul_base(group, &out, &k);
        } else {
            group->method->scalar_mul(group, &out, &point, &k);
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK_CAPTURE(method_mul, p384, ec_group_p384, kP384Scalar, false)->Name("p384_scalarmul/method");
BENCHMARK_CAPTURE(method_mul, p384_base, ec_group_p384, kP384Scalar, true)->Name("p384_scalarmul_base/method");
BENCHMARK_CAPTURE(method_mul, p521, ec_group_p521, kP521Scalar, false)->Name("p521_scalarmul/method");
BENCHMARK_CAPTURE(method_mul, p521_base, ec_group_p521, kP521Scalar, true)->Name("p521_scalarmul_base/method");

}  // namespace
