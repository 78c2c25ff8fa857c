// OpenSSL 3's X25519 shared-secret derivation, the reference for x25519_bench.cpp.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

// Set-up runs once outside the timed loop, so each iteration measures only EVP_PKEY_derive on one
// prepared context with fixed key bytes.
void x25519_openssl(benchmark::State& state) {
    std::array<uint8_t, 32> private_key{}, peer_key{}, secret{};
    for (size_t i = 0; i < 32; ++i) {
        // Key bytes keep the low eight bits of a linear pattern: at i = 6, 0x31 * 6 + 7 = 0x12d,
        // which is stored as 0x2d.
        private_key[i] = static_cast<uint8_t>(0x31 * i + 7);
        peer_key[i] = static_cast<uint8_t>(0x57 * i + 3);
    }
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_key.data(), 32);
    // Without an own key no context is made, so the single check below covers every set-up
    // failure, and the frees at the end run on every path.
    EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
    if (peer == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, peer) != 1) {
        state.SkipWithError("OpenSSL X25519 set-up failed");
    } else {
        for (auto _ : state) {
            // Reset on each pass because EVP_PKEY_derive writes the secret's length back through
            // this pointer.
            size_t length = secret.size();
            if (EVP_PKEY_derive(ctx, secret.data(), &length) != 1) {
                state.SkipWithError("EVP_PKEY_derive failed");
                break;
            }
            benchmark::DoNotOptimize(secret);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
}
BENCHMARK(x25519_openssl)->Name("x25519/openssl");

// A fresh random key pair through a key-generation context.
void x25519_generate_openssl(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1) {
        state.SkipWithError("OpenSSL X25519 key generation set-up failed");
    } else {
        for (auto _ : state) {
            // Each iteration makes and frees one key, so the time includes the key's allocation
            // and release as well as its generation.
            EVP_PKEY* key = nullptr;
            if (EVP_PKEY_keygen(ctx, &key) != 1) {
                state.SkipWithError("EVP_PKEY_keygen failed");
                break;
            }
            benchmark::DoNotOptimize(key);
            EVP_PKEY_free(key);
        }
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(x25519_generate_openssl)->Name("x25519_generate/openssl");

}  // namespace
