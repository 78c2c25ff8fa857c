// OpenSSL 3's EC_POINT_mul on P-384 with a variable point and with the generator, the
// reference for p384_bench.cpp and nistp_method_bench.cpp.
#include <openssl/obj_mac.h>

#include "openssl_ec_bench.h"

namespace {

// The scalar of our side (p384_bench.cpp and nistp_method_bench.cpp), big-endian hex.
constexpr const char* kScalar =
    "3e5466cf34e90c6c452821e638d01377082efa98ec4e6c89"
    "a4093822299f31d013198a2e03707344243f6a8885a308d3";

void p384_openssl(benchmark::State& state) { varnhold::bench::openssl_ec_scalarmul(state, NID_secp384r1, kScalar); }
BENCHMARK(p384_openssl)->Name("p384_scalarmul/openssl");

void p384_base_openssl(benchmark::State& state) {
    varnhold::bench::openssl_ec_scalarmul(state, NID_secp384r1, kScalar, true);
}
BENCHMARK(p384_base_openssl)->Name("p384_scalarmul_base/openssl");

}  // namespace
