// OpenSSL 3's EC_POINT_mul on P-256 with a variable point, the reference for p256_bench.cpp. The
// result stays in OpenSSL's internal (Jacobian) form, as the kernel's does.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace {

void p256_openssl(benchmark::State& state) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    EC_POINT* out = group != nullptr ? EC_POINT_new(group) : nullptr;
    BIGNUM* k = nullptr;
    BIGNUM* two = BN_new();
    if (ctx == nullptr || point == nullptr || out == nullptr || two == nullptr || BN_set_word(two, 2) != 1 ||
        BN_hex2bn(&k, "082efa98ec4e6c89a4093822299f31d013198a2e03707344243f6a8885a308d3") == 0 ||
        EC_POINT_mul(group, point, two, nullptr, nullptr, ctx) != 1) {
        state.SkipWithError("OpenSSL P-256 set-up failed");
    } else {
        for (auto _ : state) {
            if (EC_POINT_mul(group, out, nullptr, point, k, ctx) != 1) {
                state.SkipWithError("EC_POINT_mul failed");
                break;
            }
            benchmark::DoNotOptimize(out);
        }
    }
    BN_free(two);
    BN_free(k);
    EC_POINT_free(out);
    EC_POINT_free(point);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
}
BENCHMARK(p256_openssl)->Name("p256_scalarmul/openssl");

}  // namespace
