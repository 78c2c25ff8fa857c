// Runs the benchmarks as interleaved pairs and prints one table of speed ratios against the
// reference: OpenSSL, or for whole transfers curl.
//
// Benchmarks are named "<operation>/<implementation>"; an operation with an "openssl" or "curl"
// member is compared with it. A shared machine drifts by tens of percent over the seconds between two
// measurements, so no benchmark is measured once and compared with a measurement taken much
// later: every round runs each operation's members back to back in short slices (the first member
// changing from round to round), each round gives one ratio per member, and the table shows the
// median of those ratios with their interquartile range. The first round only warms up.
//   ./build/bench/varnhold_bench [--rounds=N] [--benchmark_min_time=SECONDS] [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// The members other implementations are compared with.
bool is_reference(const std::string& implementation) { return implementation == "openssl" || implementation == "curl"; }
constexpr const char* DEFAULT_SLICE = "--benchmark_min_time=0.02";
constexpr int DEFAULT_ROUNDS = 15;

struct measurement {
    double seconds = 0;  // per operation
    bool failed = false;
    std::string label;
    std::string reason;  // why it failed
};

// Keeps the latest run of every benchmark; prints nothing.
class collector final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            if (std::find(m_order.begin(), m_order.end(), name) == m_order.end()) m_order.push_back(name);
            measurement& m = m_latest[name];
            m.failed = run.error_occurred || run.iterations == 0;
            m.seconds = m.failed ? 0 : run.real_accumulated_time / static_cast<double>(run.iterations);
            m.label = run.report_label;
            m.reason = run.error_occurred ? run.error_message : run.iterations == 0 ? "no iteration ran" : "";
        }
    }

    const std::vector<std::string>& names() const { return m_order; }
    const measurement& latest(const std::string& name) { return m_latest[name]; }

private:
    std::vector<std::string> m_order;  // first-seen order, which is registration order
    std::map<std::string, measurement> m_latest;
};

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (position - static_cast<double>(below)) * (values[above] - values[below]);
}

std::string time_text(double seconds) {
    char text[32];
    if (seconds < 1e-6) {
        std::snprintf(text, sizeof(text), "%.0f ns", seconds * 1e9);
    } else if (seconds < 1e-3) {
        std::snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
    }
    return text;
}

// A filter matching exactly one benchmark name.
std::string exact(const std::string& name) {
    std::string out = "^";
    for (const char c : name) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out.push_back('\\');
        out.push_back(c);
    }
    return out + "$";
}

struct member {
    std::string implementation, name;
    std::vector<double> seconds;  // one per round
    std::vector<double> ratios;   // reference time / this time, one per round
    std::string label;
    bool failed = false;
    std::string reason;
};

struct operation {
    std::string name;
    std::vector<member> members;
};

std::vector<operation> group(collector& results) {
    std::vector<operation> operations;
    for (const std::string& name : results.names()) {
        const auto slash = name.find('/');
        const std::string op = slash == std::string::npos ? name : name.substr(0, slash);
        const std::string implementation = slash == std::string::npos ? "" : name.substr(slash + 1);
        auto it = std::find_if(operations.begin(), operations.end(), [&](const operation& o) { return o.name == op; });
        if (it == operations.end()) it = operations.insert(operations.end(), operation{op, {}});
        const measurement& warm_up = results.latest(name);
        it->members.push_back(member{implementation, name, {}, {}, warm_up.label, warm_up.failed, warm_up.reason});
    }
    return operations;
}

// One slice of every member of `op`, starting with member `first`; a round's ratios are taken
// only when every member that has not failed produced a time.
void run_round(operation& op, std::size_t first, collector& results) {
    std::vector<double> times(op.members.size(), 0);
    for (std::size_t k = 0; k < op.members.size(); k++) {
        member& m = op.members[(first + k) % op.members.size()];
        if (m.failed) continue;
        benchmark::RunSpecifiedBenchmarks(&results, exact(m.name));
        const measurement& result = results.latest(m.name);
        m.failed = result.failed;
        m.label = result.label;
        m.reason = result.reason;
        times[(first + k) % op.members.size()] = result.seconds;
    }
    const auto reference = std::find_if(op.members.begin(), op.members.end(),
                                        [](const member& m) { return is_reference(m.implementation); });
    for (std::size_t i = 0; i < op.members.size(); i++) {
        member& m = op.members[i];
        if (m.failed) continue;
        m.seconds.push_back(times[i]);
        if (reference != op.members.end() && !reference->failed && &*reference != &m) {
            m.ratios.push_back(times[static_cast<std::size_t>(reference - op.members.begin())] / times[i]);
        }
    }
}

// "SHA-256 64 B" -> {"SHA-256", "64 B"}; names without a trailing size keep a dash.
std::pair<std::string, std::string> split_size(const std::string& op) {
    static const std::regex sized("^(.*) ([0-9]+ (B|bit))$");
    std::smatch match;
    if (std::regex_match(op, match, sized)) return {match[1], match[2]};
    return {op, "-"};
}

std::string number_text(const char* format, double a, double b = 0) {
    char text[32];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

void print_row(const std::string& algorithm, const std::string& size, const std::string& ours,
               const std::string& reference, const std::string& ratio, const std::string& spread,
               const std::string& fastest) {
    std::printf("%-44s %9s %11s %11s %7s  %-12s  %7s\n", algorithm.c_str(), size.c_str(), ours.c_str(),
                reference.c_str(), ratio.c_str(), spread.c_str(), fastest.c_str());
}

/** Prints the table; false when a row could not be measured (each such row names its reason). */
bool print_table(const std::vector<operation>& operations, int rounds) {
    bool all_measured = true;
    std::printf("\n");
    print_row("algorithm", "size", "ours", "reference", "ratio", "spread (IQR)", "fastest");
    for (const operation& op : operations) {
        const auto reference = std::find_if(op.members.begin(), op.members.end(),
                                            [](const member& m) { return is_reference(m.implementation); });
        const bool has_reference = reference != op.members.end() && !reference->seconds.empty();
        const auto [algorithm, size] = split_size(op.name);
        for (const member& m : op.members) {
            // The reference has a row of its own only when alone, or when it could not be measured.
            if (is_reference(m.implementation) && op.members.size() > 1 && !m.failed) continue;
            std::string title = algorithm;
            if (!is_reference(m.implementation) && m.implementation != "qel") title += " (" + m.implementation + ")";
            if (!m.label.empty()) title += " [" + m.label + "]";
            if (m.failed || m.seconds.empty()) {
                print_row(title, size, "failed", "-", "-", "-", "-");
                std::printf("  %s: %s\n", m.name.c_str(), m.reason.empty() ? "no measurement" : m.reason.c_str());
                all_measured = false;
                continue;
            }
            const std::string median = time_text(quantile(m.seconds, 0.5));
            if (is_reference(m.implementation)) {  // a reference with nothing of ours to compare
                print_row(title, size, "-", median, "-", "-", "-");
            } else if (!has_reference || m.ratios.empty()) {
                print_row(title, size, median, "-", "-", "-", "-");
            } else {
                print_row(title, size, median, time_text(quantile(reference->seconds, 0.5)),
                          number_text("%.2f", quantile(m.ratios, 0.5)),
                          number_text("%.2f-%.2f", quantile(m.ratios, 0.25), quantile(m.ratios, 0.75)),
                          number_text("%.2f", quantile(reference->seconds, 0) / quantile(m.seconds, 0)));
            }
        }
    }
    std::printf(
        "(median time per operation; ratio = the reference's time (OpenSSL's, or curl's) / ours in the same\n"
        " round, above 1 means ours is faster: median and interquartile range over %d interleaved rounds;\n"
        " fastest = the reference's fastest slice / our fastest, the measurement least disturbed by other load)\n",
        rounds);
    return all_measured;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own option first; a slice length unless the caller chose one.
    int rounds = DEFAULT_ROUNDS;
    std::vector<char*> args;
    bool slice_given = false;
    bool list_only = false;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::atoi(argv[i] + 9);
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0) slice_given = true;
        if (std::strcmp(argv[i], "--benchmark_list_tests") == 0 ||
            std::strcmp(argv[i], "--benchmark_list_tests=true") == 0) {
            list_only = true;
        }
        args.push_back(argv[i]);
    }
    if (rounds < 1) {
        std::fprintf(stderr, "--rounds must be at least 1\n");
        return 1;
    }
    std::string slice = DEFAULT_SLICE;
    if (!slice_given) args.insert(args.begin() + 1, slice.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (list_only) {
        // Names only: the library prints those the filter selects and runs nothing.
        const bool any = benchmark::RunSpecifiedBenchmarks() > 0;
        benchmark::Shutdown();
        return any ? 0 : 1;
    }

    // The warm-up round: every selected benchmark once, which also lists them.
    collector results;
    const std::string filter = benchmark::GetBenchmarkFilter();
    benchmark::RunSpecifiedBenchmarks(&results, filter.empty() ? "." : filter);
    std::vector<operation> operations = group(results);
    if (operations.empty()) {
        std::fprintf(stderr, "varnhold_bench: no benchmark matches the filter\n");
        return 1;
    }
    for (int round = 0; round < rounds; round++) {
        for (operation& op : operations) run_round(op, static_cast<std::size_t>(round) % op.members.size(), results);
    }
    const bool all_measured = print_table(operations, rounds);
    benchmark::Shutdown();
    if (!all_measured) {
        std::fprintf(stderr, "varnhold_bench: some rows could not be measured (see their reasons above)\n");
        return 1;
    }
    return 0;
}
