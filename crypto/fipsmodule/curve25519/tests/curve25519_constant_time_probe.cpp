// Runs every operation on a private key with the key marked undefined for valgrind: under valgrind
// each branch or memory address that depends on it is reported, and the test fails on any report.
// Outputs that are public by design (public keys, signatures, shared secrets handed back) are
// marked defined before they are read. Built against the code compiled with QEL_LC_CT_VALGRIND.

#include <cstdio>
#include <cstring>

#include "crypto/fipsmodule/curve25519/curve25519.h"
#include "qel_lc/bn.h"

using namespace qel::lc;

int main() {
    std::uint8_t seed[32], pub[32], priv[64], sig[64], digest[64], message[100];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
    std::memset(digest, 0x42, sizeof(digest));
    std::memset(message, 0x17, sizeof(message));
    int failures = 0;

    QEL_LC_CT_POISON(seed, sizeof(seed));
    ed25519_keypair_from_seed(pub, priv, seed);
    QEL_LC_CT_UNPOISON(pub, sizeof(pub));
    QEL_LC_CT_UNPOISON(priv + 32, 32);
    int ok = ed25519_sign(sig, message, sizeof(message), priv);
    QEL_LC_CT_UNPOISON(sig, sizeof(sig));
    failures += ok == 1 && ed25519_verify(message, sizeof(message), sig, pub) == 1 ? 0 : 1;
    const std::uint8_t context[] = {'c', 't'};
    ok = ed25519ph_sign_digest(sig, digest, priv, context, sizeof(context));
    QEL_LC_CT_UNPOISON(sig, sizeof(sig));
    failures += ok == 1 && ed25519ph_verify_digest(digest, sig, pub, context, sizeof(context)) == 1 ? 0 : 1;

    std::uint8_t x_priv[32], x_pub[32], peer_priv[32], peer_pub[32], s1[32], s2[32];
    for (int i = 0; i < 32; ++i) {
        x_priv[i] = static_cast<std::uint8_t>(i * 13 + 5);
        peer_priv[i] = static_cast<std::uint8_t>(i * 7 + 11);
    }
    x25519_public_from_private(peer_pub, peer_priv);
    QEL_LC_CT_POISON(x_priv, sizeof(x_priv));
    x25519_public_from_private(x_pub, x_priv);
    QEL_LC_CT_UNPOISON(x_pub, sizeof(x_pub));
    ok = x25519(s1, x_priv, peer_pub);
    QEL_LC_CT_UNPOISON(s1, sizeof(s1));
    failures += ok == 1 && x25519(s2, peer_priv, x_pub) == 1 && std::memcmp(s1, s2, 32) == 0 ? 0 : 1;

    if (failures != 0) std::fprintf(stderr, "%d operations gave wrong results\n", failures);
    return failures == 0 ? 0 : 1;
}
