// OpenSSL 3's digests and HMAC, the reference for digest_bench.cpp: the digest fetched once and
// its context reused, HMAC through EVP_MAC re-initialised with the key already set.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Times OpenSSL 3's SHA-2 digests, SHA3-256 and HMAC-SHA256 over 64, 1024 and 16384 bytes of 0x5a.
// digest fetches the algorithm and allocates one context outside the loop, then runs init, update
// and final on that context in each iteration. hmac sets the key and digest once with EVP_MAC_init
// and re-initialises with a null key for each message. Both functions free their objects on either
// path and report bytes from the message size.
constexpr std::size_t SIZES[] = {64, 1024, 16384};

void digest(benchmark::State& state, const char* name, std::size_t size) {
    const std::vector<std::uint8_t> msg(size, 0x5a);
    unsigned char out[EVP_MAX_MD_SIZE];
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
        state.SkipWithError("OpenSSL digest set-up failed");
    } else {
        for (auto _ : state) {
            // Init_ex2 resets the reused context on each pass, so every iteration hashes one whole
            // message from scratch.
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, msg.data(), msg.size());
            EVP_DigestFinal_ex(ctx, out, nullptr);
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void hmac(benchmark::State& state, const char* digest_name, std::size_t size) {
    const std::vector<std::uint8_t> msg(size, 0x5a);
    const unsigned char key[32] = {1, 2, 3};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    // The name is copied into a string because the parameter constructor takes a non-const char
    // pointer. A length of 0 makes OpenSSL take the string's own length.
    std::string digest(digest_name);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_init(ctx, key, sizeof(key), params) != 1) {
        state.SkipWithError("OpenSSL HMAC set-up failed");
    } else {
        for (auto _ : state) {
            EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key, new message
            EVP_MAC_update(ctx, msg.data(), msg.size());
            EVP_MAC_final(ctx, out, &length, sizeof(out));
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    // Display names map to OpenSSL's fetch names; for example, "SHA-256" is fetched as "SHA256".
    const std::pair<const char*, const char*> digests[] = {
        {"SHA-256", "SHA256"}, {"SHA-384", "SHA384"}, {"SHA-512", "SHA512"}, {"SHA3-256", "SHA3-256"}};
    // Size is the outer loop, so each size gets four digest rows and one HMAC row, 15 rows in all.
    for (std::size_t size : SIZES) {
        for (const auto& [name, openssl_name] : digests) {
            benchmark::RegisterBenchmark((std::string(name) + " " + std::to_string(size) + " B/openssl").c_str(),
                                         digest, openssl_name, size);
        }
        benchmark::RegisterBenchmark(("HMAC-SHA256 " + std::to_string(size) + " B/openssl").c_str(), hmac, "SHA256",
                                     size);
    }
    return 0;
}();

}  // namespace
