// Runs both sides of every digest benchmark, then prints each pair with the ratio of our
// throughput to OpenSSL's (above 1.0: we are faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench/digest_bench.h"

namespace {

// Prints Google Benchmark's usual console table, and also keeps each successful run's throughput
// keyed by operation and size, so that both sides can be set next to each other once every
// benchmark has run.
class ratio_reporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs and aggregate rows (means, medians and the like from repetitions) are
            // left out; with repetitions, each later iteration run of a name overwrites the
            // earlier one.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            // "<algorithm>/<side>/<bytes>/<arg>": the registered name, then the argument.
            const std::string name = run.benchmark_name();
            const auto first = name.find('/');
            const auto second = name.find('/', first + 1);
            // For "SHA-256/qel/1024/1024", first is 7, second is 11 and third is 16, which gives
            // the key "SHA-256 1024" and the side "qel". With no third slash, third is npos and
            // the substr below takes the rest of the name.
            const auto third = name.find('/', second + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string key = name.substr(0, first) + " " + name.substr(second + 1, third - second - 1);
            const std::string side = name.substr(first + 1, second - first - 1);
            m_rates[key][side] = rate->second.value;
        }
    }

    void print_ratios() const {
        std::printf("\n%-22s %14s %14s %8s\n", "benchmark (bytes)", "qel MB/s", "openssl MB/s", "ratio");
        for (const auto& [key, sides] : m_rates) {
            const auto ours = sides.find(varnhold::bench::OURS);
            const auto reference = sides.find(varnhold::bench::REFERENCE);
            // A key seen on one side only, for example because the other side was filtered out or
            // failed, prints no row.
            if (ours == sides.end() || reference == sides.end()) continue;
            std::printf("%-22s %14.1f %14.1f %8.2f\n", key.c_str(), ours->second / 1e6, reference->second / 1e6,
                        ours->second / reference->second);
        }
    }

private:
    // Maps the operation-and-size key to the side name to bytes per second. std::map orders the
    // printed rows by key as strings, so "SHA-256 16384" comes before "SHA-256 64".
    std::map<std::string, std::map<std::string, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    varnhold::bench::register_qel_digest_benchmarks();
    varnhold::bench::register_openssl_digest_benchmarks();
    benchmark::Initialize(&argc, argv);
    // Both sides are registered before the flags are parsed. Initialize removes the flags it
    // knows, and any argument left over ends the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs only after every benchmark has been reported, because each ratio needs both sides of
    // its pair.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
