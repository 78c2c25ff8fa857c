// Digests and HMAC through the library as the TLS provider uses them: a reused digest context,
// and an HMAC context keyed once and re-armed per message. Names are "<digest> <bytes> B/qel";
// openssl_digest_bench.cpp registers the same operations as ".../openssl".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_lc/digest.h"
#include "qel_lc/hmac.h"

namespace {

using namespace qel::lc;

// Message sizes in bytes; each size registers every digest and HMAC-SHA256.
constexpr std::size_t SIZES[] = {64, 1024, 16384};

void digest(benchmark::State& state, const EVP_MD* md, std::size_t size) {
    const std::vector<std::uint8_t> msg(size, 0x5a);
    std::uint8_t out[EVP_MAX_MD_SIZE];
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    for (auto _ : state) {
        // Re-initialising on every iteration restarts the hash on the context zeroed once above,
        // so each iteration hashes one whole message.
        EVP_DigestInit_ex(&ctx, md, nullptr);
        evp_digest_update(&ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void hmac(benchmark::State& state, const EVP_MD* md, std::size_t size) {
    const std::vector<std::uint8_t> msg(size, 0x5a);
    const std::uint8_t key[32] = {1, 2, 3};
    std::uint8_t out[EVP_MAX_MD_SIZE];
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    // The context is keyed once here, so key processing stays out of the loop.
    HMAC_Init_ex(&ctx, key, sizeof(key), md, nullptr);
    for (auto _ : state) {
        // A null key and null digest re-arm the context with the key already set, the per-message
        // reset the TLS provider does.
        HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr);
        HMAC_Update(&ctx, msg.data(), msg.size());
        HMAC_Final(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    hmac_ctx_cleanse(&ctx);
    // The throughput counts message bytes only, not key or output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    const std::pair<const char*, const EVP_MD*> digests[] = {
        {"SHA-256", evp_sha256()}, {"SHA-384", evp_sha384()}, {"SHA-512", evp_sha512()}, {"SHA3-256", evp_sha3_256()}};
    for (std::size_t size : SIZES) {
        for (const auto& [name, md] : digests) {
            // This gives names like "SHA-256 64 B/qel"; bench_main splits off the trailing "64 B"
            // as the size column and pairs the row with the same name under /openssl.
            benchmark::RegisterBenchmark((std::string(name) + " " + std::to_string(size) + " B/qel").c_str(), digest,
                                         md, size);
        }
        benchmark::RegisterBenchmark(("HMAC-SHA256 " + std::to_string(size) + " B/qel").c_str(), hmac, evp_sha256(),
                                     size);
    }
    return 0;
}();

}  // namespace
