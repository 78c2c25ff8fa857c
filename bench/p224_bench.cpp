// The P-224 method's multiplications: a variable point (2G), the generator through the comb
// tables, and the variable-time double multiplication of signature verification.
#include <benchmark/benchmark.h>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/fipsmodule/ec/p224-64.h"

namespace {

using namespace qel::lc;

// The scalar the OpenSSL side takes, as little-endian words.
constexpr ec_scalar kScalar{{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98}};

void p224_scalar_mul_point(benchmark::State& state) {
    const EC_GROUP* group = ec_group_p224();
    ec_jacobian_point two_g, out;
    group->method->point_double(group, &two_g, &group->generator.raw);
    for (auto _ : state) {
        group->method->scalar_mul(group, &out, &two_g, &kScalar);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(p224_scalar_mul_point)->Name("p224_scalarmul/portable");

void p224_scalar_mul_generator(benchmark::State& state) {
    const EC_GROUP* group = ec_group_p224();
    ec_jacobian_point out;
    for (auto _ : state) {
        group->method->scalar_mul_base(group, &out, &kScalar);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(p224_scalar_mul_generator)->Name("p224_scalarmul_base/portable");

void p224_mul_public(benchmark::State& state) {
    const EC_GROUP* group = ec_group_p224();
    ec_jacobian_point two_g, out;
    group->method->point_double(group, &two_g, &group->generator.raw);
    for (auto _ : state) {
        group->method->mul_public(group, &out, &kScalar, &two_g, &kScalar);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(p224_mul_public)->Name("p224_mul_public/portable");

}  // namespace
