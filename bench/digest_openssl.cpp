// OpenSSL 3's side: the same work through EVP with the digest fetched once and the contexts
// reused, and HMAC through EVP_MAC re-initialised with the key already set.

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "bench/digest_bench.h"

namespace varnhold::bench {

namespace {

// Times one full init, update and final digest of range(0) bytes of 0x5a per iteration. The fetch
// and the context allocation happen once, outside the loop, so they are not measured.
void digest(benchmark::State& state, const char* name) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Re-initialising with the same fetched md resets the reused context for each message.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        // Keeps the compiler from dropping the digest as unused.
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    // Iterations times the message size becomes the bytes_per_second counter that digest_main
    // reads; 1000 iterations at 1024 bytes report 1,024,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hmac(benchmark::State& state, const char* digest_name) {
    const std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    // A 32-byte key whose first three bytes are 1, 2 and 3 and the rest zero, the same key
    // digest_qel.cpp uses.
    const unsigned char key[32] = {1, 2, 3};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable copy of the name, because the parameter takes a non-const char pointer; it stays
    // alive through the keyed init below.
    std::string digest(digest_name);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                           OSSL_PARAM_construct_end()};
    // The only init that sets the key and the digest. It is outside the loop, so key setup is not
    // timed.
    EVP_MAC_init(ctx, key, sizeof(key), params);
    for (auto _ : state) {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key, new message
        EVP_MAC_update(ctx, msg.data(), msg.size());
        // length receives the tag's size, and sizeof(out) bounds what may be written.
        EVP_MAC_final(ctx, out, &length, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

void register_openssl_digest_benchmarks() {
    // Each pair maps the name shared with digest_qel.cpp, which the main program pairs rows by, to
    // the name OpenSSL fetches the digest by.
    const std::pair<const char*, const char*> digests[] = {
        {"SHA-256", "SHA256"}, {"SHA-384", "SHA384"}, {"SHA-512", "SHA512"}, {"SHA3-256", "SHA3-256"}};
    for (const auto& [name, openssl_name] : digests) {
        for (std::size_t size : SIZES) {
            // Names come out as "SHA-256/openssl/64". Arg supplies the size as range(0) and
            // appends it again as a fourth segment.
            benchmark::RegisterBenchmark((std::string(name) + "/" + REFERENCE + "/" + std::to_string(size)).c_str(),
                                         digest, openssl_name)
                ->Arg(static_cast<std::int64_t>(size));
        }
    }
    for (std::size_t size : SIZES) {
        benchmark::RegisterBenchmark((std::string("HMAC-SHA256/") + REFERENCE + "/" + std::to_string(size)).c_str(),
                                     hmac, "SHA256")
            ->Arg(static_cast<std::int64_t>(size));
    }
}

}  // namespace varnhold::bench
