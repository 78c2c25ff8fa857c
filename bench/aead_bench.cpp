// The library's AEADs as the TLS provider uses them: a context keyed once, each record sealed or
// opened with its nonce and a 13-byte AAD. Names are "<AEAD> <seal|open> <bytes> B/qel";
// openssl_aead_bench.cpp registers the same operations as ".../openssl". "<AEAD> aad <bytes> B"
// seals an empty message under that much additional data: GHASH alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_lc/aead.h"

namespace {

using namespace qel::lc;

// Record sizes in bytes; every AEAD gets a seal and an open benchmark at each size, and
// AES-128-GCM also gets an AAD-only one.
constexpr std::size_t SIZES[] = {64, 1350, 8192, 16384};

// Times one direction of one AEAD at one size on a context keyed before the loop, so key set-up
// stays outside the timed part; bytes processed counts plaintext only, not tag or AAD.
void run(benchmark::State& state, const EVP_AEAD* aead, std::size_t size, bool seal) {
    const std::vector<std::uint8_t> key(aead->key_length, 0x42);
    const std::uint8_t nonce[12] = {1, 2, 3};
    const std::uint8_t aad[13] = {0x17, 3, 3};
    // out and sealed hold the message plus 16 bytes, room for the tag these AEADs append; sealed
    // keeps one ciphertext for the open loop to authenticate.
    std::vector<std::uint8_t> in(size, 0x5a), out(size + 16), sealed(size + 16);
    EVP_AEAD_CTX ctx;
    evp_aead_ctx_zero(&ctx);
    std::size_t len = 0;
    // This seal runs for both directions: it checks that the context works and produces the
    // ciphertext that open must accept; if either step fails, the benchmark is skipped before any
    // timing.
    if (evp_aead_ctx_init(&ctx, aead, key.data(), key.size(), 0, nullptr) != 1 ||
        evp_aead_ctx_seal(&ctx, sealed.data(), &len, sealed.size(), nonce, 12, in.data(), size, aad, 13) != 1) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (seal) {
            evp_aead_ctx_seal(&ctx, out.data(), &len, out.size(), nonce, 12, in.data(), size, aad, 13);
        } else if (EVP_AEAD_CTX_open(&ctx, out.data(), &len, out.size(), nonce, 12, sealed.data(), sealed.size(), aad,
                                     13) != 1) {
            // A failed open means the ciphertext, nonce or AAD no longer match the seal done in
            // set-up, so the run is reported as an error rather than timed.
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    evp_aead_ctx_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void run_aad(benchmark::State& state, const EVP_AEAD* aead, std::size_t size) {
    // The AAD vector has size bytes of 0x17, so the bytes counted at the end are additional data;
    // 8192 gives 8192 bytes authenticated into one tag.
    const std::vector<std::uint8_t> key(aead->key_length, 0x42), aad(size, 0x17);
    const std::uint8_t nonce[12] = {1, 2, 3};
    std::uint8_t tag[16];
    EVP_AEAD_CTX ctx;
    evp_aead_ctx_zero(&ctx);
    std::size_t len = 0;
    if (evp_aead_ctx_init(&ctx, aead, key.data(), key.size(), 0, nullptr) != 1) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        // An empty plaintext (nullptr, 0) leaves only the tag as output, so the 16-byte tag buffer
        // is the whole output buffer.
        if (evp_aead_ctx_seal(&ctx, tag, &len, sizeof(tag), nonce, 12, nullptr, 0, aad.data(), size) != 1) {
            state.SkipWithError("seal failed");
        }
        benchmark::DoNotOptimize(tag);
    }
    evp_aead_ctx_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    const std::pair<const char*, const EVP_AEAD*> aeads[] = {{"AES-128-GCM", aead_aes_128_gcm()},
                                                             {"AES-256-GCM", aead_aes_256_gcm()},
                                                             {"ChaCha20-Poly1305", aead_chacha20_poly1305()}};
    for (const auto& [name, aead] : aeads) {
        for (std::size_t size : SIZES) {
            for (bool seal : {true, false}) {
                const std::string label =
                    std::string(name) + (seal ? " seal " : " open ") + std::to_string(size) + " B/qel";
                // This registers names like "AES-128-GCM seal 1350 B/qel"; the part before the
                // slash must match the reference's name for bench_main to pair them.
                benchmark::RegisterBenchmark(label.c_str(), run, aead, size, seal);
            }
        }
    }
    for (std::size_t size : SIZES) {
        const std::string label = "AES-128-GCM aad " + std::to_string(size) + " B/qel";
        benchmark::RegisterBenchmark(label.c_str(), run_aad, aead_aes_128_gcm(), size);
    }
    return 0;
}();

}  // namespace
