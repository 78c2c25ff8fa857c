// OpenSSL 3's EC_POINT_mul on P-521 with a variable point (2G, so that no base-point table can
// apply), the reference for p521_bench.cpp. The result stays in
// OpenSSL's internal form, as the kernel's stays Jacobian.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace {

void p521_openssl(benchmark::State& state) {
    const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(NID_secp521r1), EC_GROUP_free);
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(
        group ? EC_POINT_dup(EC_GROUP_get0_generator(group.get()), group.get()) : nullptr,
        EC_POINT_free);
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> out(
        group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
    BIGNUM* raw = nullptr;
    const bool parsed = BN_hex2bn(&raw,
                                  "1233f84d5b5b5470917c0ac29b7c97c50ddbe5466cf34e90c6c"
                                  "452821e638d01377082efa98ec4e6c89a4093822299f31d0"
                                  "13198a2e03707344243f6a8885a308d3") != 0;
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> k(raw, BN_free);
    if (!ctx || !point || !out || !parsed ||
        EC_POINT_dbl(group.get(), point.get(), point.get(), ctx.get()) != 1) {
        state.SkipWithError("OpenSSL P-521 set-up failed");
        return;
    }
    for (auto _ : state) {
        if (EC_POINT_mul(group.get(), out.get(), nullptr, point.get(), k.get(), ctx.get()) != 1) {
            state.SkipWithError("EC_POINT_mul failed");
            break;
        }
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(p521_openssl)->Name("p521_scalarmul/openssl");

}  // namespace
