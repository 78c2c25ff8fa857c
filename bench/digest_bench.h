#pragma once

// The digest benchmarks' registry. Each side registers "<algorithm>/<side>/<bytes>" benchmarks
// that report bytes per second; the main program pairs the two sides and prints the ratio.

#include <cstddef>
#include <initializer_list>

namespace varnhold::bench {

/** Message sizes every digest benchmark runs at. */
inline constexpr std::size_t SIZES[] = {64, 1024, 16384};

/** Side names in benchmark names. */
inline constexpr const char* OURS = "qel";
inline constexpr const char* REFERENCE = "openssl";

void register_qel_digest_benchmarks();
void register_openssl_digest_benchmarks();

}  // namespace varnhold::bench
