// Runs Diffie-Hellman key generation and derivation on private values marked undefined for
// valgrind: under valgrind every branch or memory address that depends on one is reported, and the
// test fails on any report. Built against the library compiled with QEL_LC_CT_VALGRIND; without
// valgrind it only computes. The group is a 1024-bit prime with generator 2 built here from
// fixed words, so that the probe reads no file.

#include <cstdio>
#include <cstring>

#include "crypto/fipsmodule/dh/dh.h"

using namespace qel::lc;

namespace {

void poison(const bignum* bn) { QEL_LC_CT_POISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }
void unpoison(const bignum* bn) { QEL_LC_CT_UNPOISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }

}  // namespace

int main() {
    // The checks need only an odd p; primality plays no part in what is being probed.
    bignum* p = bn_new();
    bn_set_one_bit(p, 1023);
    bn_add_word(p, 0x12345);
    int failures = 0;
    DH* alice = dh_new();
    DH* bob = dh_new();
    dh_set0_pqg(alice, bn_dup(p), nullptr, bn_new());
    bn_set_word(alice->g, 2);
    dh_set0_pqg(bob, bn_dup(p), nullptr, bn_new());
    bn_set_word(bob->g, 2);
    if (!dh_generate_key(alice) || !dh_generate_key(bob)) return 1;
    for (int round = 0; round < 2; round++) {
        // Key generation with a given private value, then derivation, both on marked values.
        poison(alice->priv_key);
        int ok = dh_generate_key(alice);
        QEL_LC_CT_UNPOISON(&ok, sizeof(ok));
        unpoison(alice->pub_key);
        poison(alice->priv_key);
        std::uint8_t padded[128];
        std::uint8_t check[128];
        int n = dh_compute_key_padded(padded, dh_get0_pub_key(bob), alice);
        QEL_LC_CT_UNPOISON(&n, sizeof(n));
        QEL_LC_CT_UNPOISON(padded, sizeof(padded));
        unpoison(alice->priv_key);
        const int m = dh_compute_key_padded(check, dh_get0_pub_key(alice), bob);
        if (ok != 1 || n != 128 || m != 128 || std::memcmp(padded, check, sizeof(padded)) != 0) failures++;
    }
    dh_free(alice);
    dh_free(bob);
    bignum_free(p);
    std::printf("dh derivation: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
