// OpenSSL 3's EC_POINT_mul with a variable point (2G, so that no base-point table can apply) or
// with the generator on a named curve, the reference of the curve kernels' and methods' benchmarks. The result stays in
// OpenSSL's internal form, as the kernels' stays Jacobian.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>

namespace varnhold::bench {

/** [k]2G, or [k]G when `base`, on the curve nid with k given in big-endian hex, timed per call. */
inline void openssl_ec_scalarmul(benchmark::State& state, int nid, const char* scalar_hex, bool base = false) {
    const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(
        group ? EC_POINT_dup(EC_GROUP_get0_generator(group.get()), group.get()) : nullptr, EC_POINT_free);
    const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> out(group ? EC_POINT_new(group.get()) : nullptr,
                                                                  EC_POINT_free);
    BIGNUM* raw = nullptr;
    const bool parsed = BN_hex2bn(&raw, scalar_hex) != 0;
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> k(raw, BN_free);
    if (!ctx || !point || !out || !parsed || EC_POINT_dbl(group.get(), point.get(), point.get(), ctx.get()) != 1) {
        state.SkipWithError("OpenSSL curve set-up failed");
        return;
    }
    for (auto _ : state) {
        const int ok = base ? EC_POINT_mul(group.get(), out.get(), k.get(), nullptr, nullptr, ctx.get())
                            : EC_POINT_mul(group.get(), out.get(), nullptr, point.get(), k.get(), ctx.get());
        if (ok != 1) {
            state.SkipWithError("EC_POINT_mul failed");
            break;
        }
        benchmark::DoNotOptimize(out.get());
    }
}

}  // namespace varnhold::bench
