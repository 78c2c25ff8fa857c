// Runs the benchmarks and, for every group "<operation>/<implementation>" that has an "openssl"
// member, prints each implementation's speed relative to OpenSSL's (above 1 means faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class ratio_reporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
                continue;
            }
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos) {
                continue;
            }
            m_times[name.substr(0, slash)][name.substr(slash + 1)] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }

    void print_ratios() const {
        for (const auto& [operation, implementations] : m_times) {
            const auto reference = implementations.find("openssl");
            if (reference == implementations.end()) {
                continue;
            }
            for (const auto& [implementation, seconds] : implementations) {
                if (implementation == "openssl") {
                    continue;
                }
                std::printf("%s: %s %.0f ops/s, openssl %.0f ops/s, speed ratio %.2f\n",
                            operation.c_str(), implementation.c_str(), 1.0 / seconds,
                            1.0 / reference->second, reference->second / seconds);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
