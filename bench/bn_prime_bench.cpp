// Prime generation at the size of an RSA-2048 key's halves: our generator next to the reference
// library's BN_generate_prime_ex. The time of one generation depends on how many candidates fail,
// so each side runs many times, alternating, and the medians are compared.
//   ./build/bench/bn_prime_bench [runs] [bits]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/test_support/oracle.h"
#include "qel_lc/bn.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double milliseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 51;
    const int bits = argc > 2 ? std::atoi(argv[2]) : 1024;
    if (runs < 1 || bits < 2) {
        std::fprintf(stderr, "usage: %s [runs >= 1] [bits >= 2]\n", argv[0]);
        return 2;
    }

    std::vector<double> ours, reference;
    qel::lc::bignum* r = qel::lc::bn_new();
    for (int i = 0; i < runs; i++) {
        auto start = clock_type::now();
        if (!qel::lc::bn_generate_prime(r, bits, 0, nullptr, nullptr, nullptr)) {
            std::fprintf(stderr, "prime generation failed\n");
            return 1;
        }
        ours.push_back(milliseconds_since(start));

        start = clock_type::now();
        if (!qel::lc::oracle::bn_generate_prime(bits, false)) {
            std::fprintf(stderr, "reference prime generation failed\n");
            return 1;
        }
        reference.push_back(milliseconds_since(start));
    }
    qel::lc::bignum_free(r);

    const double ours_median = median(ours);
    const double reference_median = median(reference);
    std::printf("%d-bit prime generation, median of %d runs\n", bits, runs);
    std::printf("%-12s %10.2f ms\n%-12s %10.2f ms\nratio %.2f (< 1 means ours is faster)\n", "ours", ours_median,
                "reference", reference_median, ours_median / reference_median);
    return 0;
}
