// Runs a signing attempt with the private scalar and the nonce marked undefined for valgrind: any
// branch or memory address depending on them in k*G, the conversion of x(R), the scalar
// arithmetic or the inversion is reported and fails the test. r and s are public once computed and
// are released by the signing code itself. The nonce draw stays out: its generator is hedged with
// a hash of the private key, so its rejection test (is the draw below n?) necessarily reads a value
// derived from the key, which tells nothing of the accepted nonce. Built against the libraries
// compiled with QEL_LC_CT_VALGRIND; without valgrind it only computes.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/fipsmodule/ecdsa/ecdsa.h"

using namespace qel::lc;

namespace {

bool check_group(const EC_GROUP* group) {
    const char* curve = group->description;
    EC_KEY* key = ec_key_new();
    bool ok = key != nullptr && EC_KEY_set_group(key, group) && ec_key_generate_key(key);
    if (!ok) {
        std::printf("%s: key generation failed\n", curve);
        ec_key_free(key);
        return false;
    }
    std::uint8_t digest[64];
    for (std::size_t i = 0; i < sizeof(digest); i++) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);

    // One attempt with a secret nonce and a secret private scalar.
    ec_scalar d = key->priv_key->scalar;
    ec_scalar k = d;
    k.words[0] ^= 0x5555;
    QEL_LC_CT_POISON(&d, sizeof(d));
    QEL_LC_CT_POISON(&k, sizeof(k));
    int retry = 0;
    ecdsa_sig* sig = ecdsa_sign_with_nonce(group, &retry, &d, &k, digest, 32);
    QEL_LC_CT_UNPOISON(&d, sizeof(d));
    QEL_LC_CT_UNPOISON(&k, sizeof(k));
    if (sig == nullptr) {
        std::printf("%s: signing attempt failed\n", curve);
        ok = false;
    } else {
        ok &= ecdsa_verify_digest(digest, 32, sig, key) == 1;
    }
    ecdsa_sig_free(sig);

    ec_key_free(key);
    return ok;
}

}  // namespace

int main() {
    bool ok = true;
    for (const EC_GROUP* group : {ec_group_p256(), ec_group_secp256k1(), ec_group_p384(), ec_group_p521()}) {
        ok &= check_group(group);
    }
    std::printf("%s\n", ok ? "constant-time probe done" : "constant-time probe FAILED");
    return ok ? 0 : 1;
}
