// P-256 ECDSA signing and verification of a SHA-256-sized digest and ECDH derivation (with the
// peer's validation) through key-operation contexts set up once, next to OpenSSL 3's
// (openssl_ec_bench.cpp). Names are "p256 ecdsa sign/qel" and so on; bench_main.cpp pairs them.

#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/fipsmodule/evp/internal.h"
#include "qel_lc/evp.h"

namespace {

using namespace qel::lc;

EVP_PKEY* p256_key() {
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_new_id(evp_pkey_type::EC, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || !evp_pkey_keygen_init(ctx) || !evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx, 415) ||
        !evp_pkey_keygen(ctx, &key)) {
        key = nullptr;
    }
    evp_pkey_ctx_free(ctx);
    return key;
}

void p256_ours(benchmark::State& state, int op) {
    EVP_PKEY* key = p256_key();
    EVP_PKEY* peer = p256_key();
    EVP_PKEY_CTX* ctx = key != nullptr ? evp_pkey_ctx_for_key(key, nullptr) : nullptr;
    const std::vector<std::uint8_t> digest(32, 0x5a);
    std::vector<std::uint8_t> sig(72);
    std::size_t sig_len = sig.size();
    bool ready = ctx != nullptr && peer != nullptr;
    if (ready && op == 2) {
        ready = evp_pkey_derive_init(ctx) && evp_pkey_derive_set_peer(ctx, peer);
    } else if (ready) {
        ready = evp_pkey_sign_init(ctx) && evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()) &&
                (op == 0 || evp_pkey_verify_init(ctx));
    }
    if (!ready) state.SkipWithError("P-256 set-up failed");
    std::uint8_t secret[32];
    for (auto _ : state) {
        if (!ready) break;
        bool ok = false;
        if (op == 0) {
            std::size_t len = sig.size();
            ok = evp_pkey_sign(ctx, sig.data(), &len, digest.data(), digest.size());
        } else if (op == 1) {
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
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(peer);
    evp_pkey_free(key);
}

BENCHMARK_CAPTURE(p256_ours, sign, 0)->Name("p256 ecdsa sign/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(p256_ours, verify, 1)->Name("p256 ecdsa verify/qel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(p256_ours, ecdh, 2)->Name("p256 ecdh/qel")->Unit(benchmark::kMicrosecond);

}  // namespace
