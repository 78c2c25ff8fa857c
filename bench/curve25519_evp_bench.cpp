// X25519 and Ed25519 as a user of the library meets them: through key objects, key-operation and
// digest contexts, next to OpenSSL 3's EVP calls with the same keys and sizes
// (openssl_x25519_bench.cpp, openssl_ed25519_bench.cpp).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/fipsmodule/evp/internal.h"

namespace {

using namespace qel::lc;

// Gives fixed key material: byte i is step * i + offset modulo 256, so step 0x31 with offset 7
// gives 0x07, 0x38, 0x69 and so on.
std::array<uint8_t, 32> key_bytes(uint8_t step, uint8_t offset) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(step * i + offset);
    return key;
}

// Builds a key object of the row's type from 32 raw private bytes; on any failure the half-built
// key is freed and nullptr is returned, so callers only check for null.
EVP_PKEY* raw_private(const evp_pkey_asn1_method& row, const std::array<uint8_t, 32>& raw) {
    EVP_PKEY* key = evp_pkey_new();
    if (key != nullptr &&
        (!evp_pkey_set_type(key, row.key_type_id) || !row.set_raw_private(key, raw.data(), raw.size(), nullptr, 0))) {
        evp_pkey_free(key);
        return nullptr;
    }
    return key;
}

// The public value of a raw private key, as OpenSSL's reference does it.
void x25519_keygen_evp(benchmark::State& state) {
    const auto private_key = key_bytes(0x31, 7);
    std::array<uint8_t, 32> public_key{};
    // Key object creation, raw import and public-value extraction all sit inside the loop, so each
    // iteration times the whole path from raw bytes to public key.
    for (auto _ : state) {
        EVP_PKEY* key = raw_private(x25519_asn1_meth, private_key);
        // length is reset on every iteration because the call reads the buffer size from it and
        // may overwrite it.
        size_t length = public_key.size();
        if (key == nullptr || evp_pkey_get_raw_public_key(key, public_key.data(), &length) != 1) {
            evp_pkey_free(key);
            state.SkipWithError("X25519 key set-up failed");
            break;
        }
        evp_pkey_free(key);
        benchmark::DoNotOptimize(public_key);
    }
}
BENCHMARK(x25519_keygen_evp)->Name("x25519_keygen/evp");

// A fresh random key pair through a key-generation context.
void x25519_generate_evp(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_new_id(evp_pkey_type::X25519, nullptr);
    // A set-up failure skips the loop but still reaches the context free after it.
    if (ctx == nullptr || evp_pkey_keygen_init(ctx) != 1) {
        state.SkipWithError("X25519 key generation set-up failed");
    } else {
        for (auto _ : state) {
            EVP_PKEY* key = nullptr;
            if (evp_pkey_keygen(ctx, &key) != 1) {
                state.SkipWithError("evp_pkey_keygen failed");
                break;
            }
            // Each generated key is freed straight away, so the loop times one generation plus one
            // key release.
            benchmark::DoNotOptimize(key);
            evp_pkey_free(key);
        }
    }
    evp_pkey_ctx_free(ctx);
}
BENCHMARK(x25519_generate_evp)->Name("x25519_generate/evp");

void x25519_derive_evp(benchmark::State& state) {
    const auto peer_bytes = key_bytes(0x57, 3);
    std::array<uint8_t, 32> secret{};
    EVP_PKEY* own = raw_private(x25519_asn1_meth, key_bytes(0x31, 7));
    EVP_PKEY* peer = evp_pkey_new_raw_public_key(evp_pkey_type::X25519, nullptr, peer_bytes.data(), 32);
    // The operation context is created only from a key that exists; peer and context set-up happen
    // once, so the loop times only the derive.
    EVP_PKEY_CTX* ctx = own != nullptr ? evp_pkey_ctx_for_key(own, nullptr) : nullptr;
    if (peer == nullptr || ctx == nullptr || evp_pkey_derive_init(ctx) != 1 ||
        evp_pkey_derive_set_peer(ctx, peer) != 1) {
        state.SkipWithError("X25519 set-up failed");
    } else {
        for (auto _ : state) {
            size_t length = secret.size();
            if (evp_pkey_derive(ctx, secret.data(), &length) != 1) {
                state.SkipWithError("evp_pkey_derive failed");
                break;
            }
            benchmark::DoNotOptimize(secret);
        }
    }
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(peer);
    evp_pkey_free(own);
}
// The part before the slash is the operation that bench_main pairs with the OpenSSL rows; "evp" is
// not the plain qel name, so the row's title carries it in parentheses.
BENCHMARK(x25519_derive_evp)->Name("x25519/evp");

// Sign (verify = false) or verify a 64-byte message with a key made once, the digest context
// initialised for every operation as in the reference.
void ed25519_evp(benchmark::State& state, bool verify) {
    std::array<uint8_t, 64> message{}, signature{};
    EVP_PKEY* key = raw_private(ed25519_asn1_meth, key_bytes(0x31, 7));
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    size_t length = signature.size();
    // Signing once during set-up checks that the key works and leaves a valid signature of the
    // all-zero message for the verify loop.
    if (key == nullptr || evp_digest_sign_init(&ctx, nullptr, nullptr, nullptr, key) != 1 ||
        evp_digest_sign_oneshot(&ctx, signature.data(), &length, message.data(), message.size()) != 1) {
        state.SkipWithError("Ed25519 set-up failed");
    } else {
        for (auto _ : state) {
            // Cleaning up at the top of each iteration releases the previous operation's state
            // before re-initialising, so every iteration pays for a full init as the reference
            // does; the cleanup after the loop releases the last one.
            EVP_MD_CTX_cleanup(&ctx);
            int ok = 0;
            if (verify) {
                ok = evp_digest_verify_init(&ctx, nullptr, nullptr, nullptr, key) == 1 &&
                     evp_digest_verify_oneshot(&ctx, signature.data(), signature.size(), message.data(),
                                               message.size()) == 1;
            } else {
                length = signature.size();
                ok = evp_digest_sign_init(&ctx, nullptr, nullptr, nullptr, key) == 1 &&
                     evp_digest_sign_oneshot(&ctx, signature.data(), &length, message.data(), message.size()) == 1;
            }
            if (!ok) {
                state.SkipWithError("Ed25519 failed");
                break;
            }
            benchmark::DoNotOptimize(signature);
        }
    }
    EVP_MD_CTX_cleanup(&ctx);
    evp_pkey_free(key);
}
void ed25519_sign_evp(benchmark::State& state) { ed25519_evp(state, false); }
void ed25519_verify_evp(benchmark::State& state) { ed25519_evp(state, true); }
BENCHMARK(ed25519_sign_evp)->Name("ed25519_sign/evp");
BENCHMARK(ed25519_verify_evp)->Name("ed25519_verify/evp");

}  // namespace
