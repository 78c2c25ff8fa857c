// OpenSSL 3's EC_POINT_mul on P-521 with a variable point and with the generator, the
// reference for p521_bench.cpp and nistp_method_bench.cpp.
#include <openssl/obj_mac.h>

#include "openssl_ec_bench.h"

namespace {

// The scalar of our side (p521_bench.cpp and nistp_method_bench.cpp), big-endian hex.
constexpr const char* kScalar =
    "1233f84d5b5b5470917c0ac29b7c97c50ddbe5466cf34e90c6c"
    "452821e638d01377082efa98ec4e6c89a4093822299f31d0"
    "13198a2e03707344243f6a8885a308d3";

void p521_openssl(benchmark::State& state) { varnhold::bench::openssl_ec_scalarmul(state, NID_secp521r1, kScalar); }
BENCHMARK(p521_openssl)->Name("p521_scalarmul/openssl");

void p521_base_openssl(benchmark::State& state) {
    varnhold::bench::openssl_ec_scalarmul(state, NID_secp521r1, kScalar, true);
}
BENCHMARK(p521_base_openssl)->Name("p521_scalarmul_base/openssl");

}  // namespace
