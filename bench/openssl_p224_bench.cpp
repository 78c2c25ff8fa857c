// OpenSSL 3's EC_POINT_mul on P-224 with a variable point, the reference for p224_bench.cpp.
#include <openssl/obj_mac.h>

#include "openssl_ec_bench.h"

namespace {

void p224_openssl(benchmark::State& state) {
    varnhold::bench::openssl_ec_scalarmul(state, NID_secp224r1,
                                          "082efa98a4093822299f31d013198a2e03707344243f6a8885a308d3");
}
BENCHMARK(p224_openssl)->Name("p224_scalarmul/openssl");

}  // namespace
