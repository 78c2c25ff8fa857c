// ECDSA signing and verification and ECDH derivation (with the peer's validation) on P-256, P-384
// and P-521 through key-operation contexts set up once, next to OpenSSL 3's (openssl_ec_bench.cpp).
// Each curve signs a digest of its usual hash's size. Names are "p384 ecdsa sign/qel" and so on;
// bench_main.cpp pairs them.

#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/fipsmodule/evp/internal.h"
#include "qel_lc/evp.h"

namespace {

using namespace qel::lc;

// Generates a fresh key on the curve given by nid. If any step fails it returns null, and the
// generation context is freed on both paths.
EVP_PKEY* ec_key(int nid) {
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_new_id(evp_pkey_type::EC, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || !evp_pkey_keygen_init(ctx) || !evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx, nid) ||
        !evp_pkey_keygen(ctx, &key)) {
        key = nullptr;
    }
    evp_pkey_ctx_free(ctx);
    return key;
}

struct curve {
    int nid;
    std::size_t digest_len;
};
// Each curve's nid selects its group, and digest_len sizes the digest that gets signed.
constexpr curve P256{415, 32}, P384{715, 48}, P521{716, 64};

// op chooses the operation: 0 signs, 1 verifies, and 2 derives a shared secret with a second key
// on the same curve. All set-up happens before the timed loop.
void ec_ours(benchmark::State& state, curve c, int op) {
    EVP_PKEY* key = ec_key(c.nid);
    EVP_PKEY* peer = ec_key(c.nid);
    EVP_PKEY_CTX* ctx = key != nullptr ? evp_pkey_ctx_for_key(key, nullptr) : nullptr;
    const std::vector<std::uint8_t> digest(c.digest_len, 0x5a);
    // sig_len ends up holding the length of the one signature made during set-up.
    std::vector<std::uint8_t> sig(141);
    std::size_t sig_len = sig.size();
    bool ready = ctx != nullptr && peer != nullptr;
    if (ready && op == 2) {
        ready = evp_pkey_derive_init(ctx) && evp_pkey_derive_set_peer(ctx, peer);
    } else if (ready) {
        // Set-up signs once for both sign and verify. For op 0 this checks that signing works. For
        // op 1 it makes the signature that every iteration verifies, and the context is then
        // switched to verification. The || skips verify_init when op is 0.
        ready = evp_pkey_sign_init(ctx) && evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()) &&
                (op == 0 || evp_pkey_verify_init(ctx));
    }
    // When ready is false, the loop body breaks at once, so the row reports the error instead of a
    // timing.
    if (!ready) state.SkipWithError("EC set-up failed");
    std::uint8_t secret[66];
    for (auto _ : state) {
        if (!ready) break;
        bool ok = false;
        if (op == 0) {
            // len is reset on every iteration because sign writes the actual signature length back
            // through it.
            std::size_t len = sig.size();
            ok = evp_pkey_sign(ctx, sig.data(), &len, digest.data(), digest.size());
        } else if (op == 1) {
            // Verification counts as success only when the result is exactly 1.
            ok = evp_pkey_verify(ctx, sig.data(), sig_len, digest.data(), digest.size()) == 1;
        } else {
            std::size_t len = sizeof(secret);
            ok = evp_pkey_derive(ctx, secret, &len);
        }
        if (!ok) {
            state.SkipWithError("operation failed");
            break;
        }
    }
    // The context is freed before the keys it was made from.
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(peer);
    evp_pkey_free(key);
}

// BENCHMARK_CAPTURE binds the curve and the op. Name replaces the generated name with the form
// bench_main.cpp pairs, and results are shown in microseconds.
BENCHMARK_CAPTURE(ec_ours, p256_sign, P256, 0)->Name("p256 ecdsa sign/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p256_verify, P256, 1)->Name("p256 ecdsa verify/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p256_ecdh, P256, 2)->Name("p256 ecdh/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p384_sign, P384, 0)->Name("p384 ecdsa sign/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p384_verify, P384, 1)->Name("p384 ecdsa verify/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p384_ecdh, P384, 2)->Name("p384 ecdh/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p521_sign, P521, 0)->Name("p521 ecdsa sign/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p521_verify, P521, 1)->Name("p521 ecdsa verify/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_ours, p521_ecdh, P521, 2)->Name("p521 ecdh/qel")->Unit(benchmark::kMicrosecond);

}  // namespace
