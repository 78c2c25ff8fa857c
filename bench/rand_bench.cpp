// Random bytes from the calling thread's generator at the sizes TLS asks for (32 B for a hello's
// random or a nonce) and a bulk size (4 KiB). Names are "random bytes <n> B/qel";
// openssl_rand_bench.cpp registers the same as ".../openssl".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_lc/rand.h"

namespace {

void random_bytes(benchmark::State& state, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        qel::lc::rand_bytes(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    for (const std::size_t size : {std::size_t{32}, std::size_t{4096}}) {
        benchmark::RegisterBenchmark(("random bytes " + std::to_string(size) + " B/qel").c_str(), random_bytes, size);
    }
    return 0;
}();

}  // namespace
