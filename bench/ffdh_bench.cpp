// Finite-field Diffie-Hellman derivation on the RFC 7919 groups through key objects and contexts,
// next to OpenSSL 3's (through the oracle, whose timing includes building its two key objects
// from their values on every derivation, as a caller holding only the values would).
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/fipsmodule/dh/dh.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/ffdh_oracle.h"

namespace {

using namespace qel::lc;

bignum* from_bytes(const std::vector<std::uint8_t>& bytes) { return BN_bin2bn(bytes.data(), bytes.size(), nullptr); }

/** A key object of the group with the given private and public values. */
EVP_PKEY* key_of(const oracle::ffdh_key_pair& pair, bool with_private) {
    DH* dh = dh_new();
    dh_set0_pqg(dh, from_bytes(pair.p), from_bytes(pair.q), from_bytes(pair.g));
    dh_set0_key(dh, from_bytes(pair.pub), with_private ? from_bytes(pair.priv) : nullptr);
    EVP_PKEY* key = evp_pkey_new();
    evp_pkey_bind_dh(key, dh);
    return key;
}

void ffdh_derive(benchmark::State& state, const char* group) {
    const auto own = oracle::ffdh_generate(group);
    const auto peer = oracle::ffdh_generate(group);
    if (!own || !peer) {
        state.SkipWithError("no reference key pair");
        return;
    }
    EVP_PKEY* key = key_of(*own, true);
    EVP_PKEY* peer_key = key_of(*peer, false);
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    std::vector<std::uint8_t> secret(own->p.size());
    if (evp_pkey_derive_init(ctx) != 1 || evp_pkey_derive_set_peer(ctx, peer_key) != 1) {
        state.SkipWithError("derivation set-up failed");
    } else {
        for (auto _ : state) {
            std::size_t length = secret.size();
            if (evp_pkey_derive(ctx, secret.data(), &length) != 1) {
                state.SkipWithError("derivation failed");
                break;
            }
            benchmark::DoNotOptimize(secret);
        }
    }
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(peer_key);
    evp_pkey_free(key);
}

void ffdh_derive_openssl(benchmark::State& state, const char* group) {
    const auto own = oracle::ffdh_generate(group);
    const auto peer = oracle::ffdh_generate(group);
    if (!own || !peer) {
        state.SkipWithError("no reference key pair");
        return;
    }
    for (auto _ : state) {
        auto secret = oracle::ffdh_derive(group, *own, peer->pub);
        benchmark::DoNotOptimize(secret);
    }
}

BENCHMARK_CAPTURE(ffdh_derive, ffdhe2048, "ffdhe2048")->Name("ffdhe2048_derive/qel_lc");
BENCHMARK_CAPTURE(ffdh_derive_openssl, ffdhe2048, "ffdhe2048")->Name("ffdhe2048_derive/openssl");
BENCHMARK_CAPTURE(ffdh_derive, ffdhe3072, "ffdhe3072")->Name("ffdhe3072_derive/qel_lc");
BENCHMARK_CAPTURE(ffdh_derive_openssl, ffdhe3072, "ffdhe3072")->Name("ffdhe3072_derive/openssl");

}  // namespace
