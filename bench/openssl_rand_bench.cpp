// OpenSSL 3's RAND_bytes, the reference for rand_bench.cpp.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Each iteration refills the same buffer of size bytes; a RAND_bytes result other than 1 marks the
// row as failed and stops the loop.
void random_bytes(benchmark::State& state, std::size_t size) {
    std::vector<unsigned char> out(size);
    for (auto _ : state) {
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is iterations times size: 1000 iterations at 4096 B report 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    for (const std::size_t size : {std::size_t{32}, std::size_t{4096}}) {
        benchmark::RegisterBenchmark(("random bytes " + std::to_string(size) + " B/openssl").c_str(), random_bytes,
                                     size);
    }
    return 0;
}();

}  // namespace
