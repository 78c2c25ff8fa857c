// OpenSSL 3's X25519 key generation from a raw private key, and its Ed25519 sign and verify: the
// references for ed25519_bench.cpp.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace {

// Supplies a fixed 32-byte key shared by all three benchmarks, with byte i equal to (0x31 × i + 7)
// mod 256, e.g. 7, 0x38, 0x69. x25519_keygen_openssl times building an X25519 key object from
// those bytes and reading back its public key. ed25519_openssl builds an Ed25519 key and one
// context, and signs a 64-byte zero message once so that verification has a valid signature. In
// each iteration it re-initialises the context and makes one one-shot sign or verify call. The two
// thin wrappers register the sign and verify rows.
std::array<uint8_t, 32> key_bytes() {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x31 * i + 7);
    return key;
}

void x25519_keygen_openssl(benchmark::State& state) {
    const auto private_key = key_bytes();
    std::array<uint8_t, 32> public_key{};
    for (auto _ : state) {
        // The key object is built and freed inside the loop, so allocation and freeing are timed
        // along with reading the public key.
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
        size_t length = public_key.size();
        if (key == nullptr || EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1) {
            // The key is freed before skipping because the break leaves the loop without reaching
            // the free below.
            EVP_PKEY_free(key);
            state.SkipWithError("OpenSSL X25519 key generation failed");
            break;
        }
        EVP_PKEY_free(key);
        benchmark::DoNotOptimize(public_key);
    }
}
BENCHMARK(x25519_keygen_openssl)->Name("x25519_keygen/openssl");

// Sign (verify = false) or verify a 64-byte message with a key made once.
void ed25519_openssl(benchmark::State& state, bool verify) {
    const auto seed = key_bytes();
    std::array<uint8_t, 64> message{}, signature{};
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = signature.size();
    if (key == nullptr || ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) != 1) {
        state.SkipWithError("OpenSSL Ed25519 set-up failed");
    } else {
        for (auto _ : state) {
            int ok = 0;
            if (verify) {
                // Init is repeated before every call because the context is reused and each
                // EVP_DigestVerify or EVP_DigestSign processes one whole message.
                ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
            } else {
                // length is reset because the previous signing wrote the signature's length into
                // it.
                length = signature.size();
                ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1;
            }
            if (!ok) {
                state.SkipWithError("OpenSSL Ed25519 failed");
                break;
            }
            benchmark::DoNotOptimize(signature);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}
void ed25519_sign_openssl(benchmark::State& state) { ed25519_openssl(state, false); }
void ed25519_verify_openssl(benchmark::State& state) { ed25519_openssl(state, true); }
BENCHMARK(ed25519_sign_openssl)->Name("ed25519_sign/openssl");
BENCHMARK(ed25519_verify_openssl)->Name("ed25519_verify/openssl");

}  // namespace
