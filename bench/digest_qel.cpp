// Our side: digests through a reused digest context, HMAC through a keyed context re-armed per
// message, as the TLS provider uses them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/digest_bench.h"
#include "crypto/fipsmodule/digest/digest.h"
#include "crypto/fipsmodule/hmac/hmac.h"

namespace varnhold::bench {

namespace {

using namespace qel::lc;

// Same measurement as the OpenSSL side: one digest of range(0) bytes of 0x5a per iteration through
// one stack context, so each iteration costs only init, update and final.
void digest(benchmark::State& state, const EVP_MD* md) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint8_t out[EVP_MAX_MD_SIZE];
    EVP_MD_CTX ctx;
    // Zeroed once before the loop. Every iteration's init then reuses the same context, and
    // cleanup runs once after the last iteration.
    evp_md_ctx_zero(&ctx);
    for (auto _ : state) {
        EVP_DigestInit_ex(&ctx, md, nullptr);
        evp_digest_update(&ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_cleanup(&ctx);
    // Feeds the bytes_per_second counter that digest_main pairs with OpenSSL's figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hmac(benchmark::State& state, const EVP_MD* md) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    // The same key as the OpenSSL side.
    const std::uint8_t key[32] = {1, 2, 3};
    std::uint8_t out[EVP_MAX_MD_SIZE];
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    // The key and the digest are set once here. The init inside the loop passes neither, so it
    // re-arms the context for a new message with the key already set, as OpenSSL's loop does.
    HMAC_Init_ex(&ctx, key, sizeof(key), md, nullptr);
    for (auto _ : state) {
        HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr);
        HMAC_Update(&ctx, msg.data(), msg.size());
        HMAC_Final(&ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    // The keyed context is cleansed once after the loop, not on every iteration.
    hmac_ctx_cleanse(&ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

void register_qel_digest_benchmarks() {
    // Display names must match digest_openssl.cpp's exactly, or print_ratios finds no pair and
    // drops the row.
    const std::pair<const char*, const EVP_MD*> digests[] = {
        {"SHA-256", evp_sha256()}, {"SHA-384", evp_sha384()}, {"SHA-512", evp_sha512()}, {"SHA3-256", evp_sha3_256()}};
    for (const auto& [name, md] : digests) {
        for (std::size_t size : SIZES) {
            benchmark::RegisterBenchmark((std::string(name) + "/" + OURS + "/" + std::to_string(size)).c_str(), digest, md)
                ->Arg(static_cast<std::int64_t>(size));
        }
    }
    for (std::size_t size : SIZES) {
        // HMAC is registered for SHA-256 only, matching the single HMAC row on the OpenSSL side.
        benchmark::RegisterBenchmark((std::string("HMAC-SHA256/") + OURS + "/" + std::to_string(size)).c_str(), hmac,
                                     evp_sha256())
            ->Arg(static_cast<std::int64_t>(size));
    }
}

}  // namespace varnhold::bench
