// Runs ML-DSA on secrets marked undefined for valgrind: under valgrind every branch or memory
// address that depends on a secret is reported, and the test fails on any report. Key generation
// runs with the seed marked; rebuilding the public key and signing run with K, s1, s2 and t0 of
// the private key marked, signing also with its randomness marked. What is public by design (rho,
// tr, the public key, the signature, the accept and reject decisions) is declassified by the code
// itself. Built against the library compiled with QEL_LC_CT_VALGRIND; without valgrind it only
// computes.

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "qel_lc/bn.h"

using namespace qel::lc;

namespace {

template <class P>
bool probe() {
    using sizes = mldsa_sizes<P>;
    std::vector<std::uint8_t> pk(sizes::PUBLIC_KEY), sk(sizes::PRIVATE_KEY), rebuilt(sizes::PUBLIC_KEY);
    std::vector<std::uint8_t> sig(sizes::SIGNATURE);
    std::uint8_t seed[32], rnd[32], message[50];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + P::K);
    for (int i = 0; i < 32; ++i) rnd[i] = static_cast<std::uint8_t>(i * 3 + 5);
    for (int i = 0; i < 50; ++i) message[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t prefix[2] = {0, 0};

    QEL_LC_CT_POISON(seed, sizeof(seed));
    const int keygen = mldsa_keygen_internal<P>(pk.data(), sk.data(), seed);
    QEL_LC_CT_UNPOISON(pk.data(), pk.size());
    // rho and tr are public; K, s1, s2 and t0 stay marked.
    QEL_LC_CT_UNPOISON(sk.data(), 32);
    QEL_LC_CT_UNPOISON(sk.data() + 64, 64);

    const int from_private = mldsa_public_from_private<P>(rebuilt.data(), sk.data());
    QEL_LC_CT_UNPOISON(rebuilt.data(), rebuilt.size());

    QEL_LC_CT_POISON(rnd, sizeof(rnd));
    const int sign =
        mldsa_sign_internal<P>(sig.data(), message, sizeof(message), prefix, sizeof(prefix), rnd, sk.data(), false);
    QEL_LC_CT_UNPOISON(&sign, sizeof(sign));
    QEL_LC_CT_UNPOISON(sig.data(), sig.size());
    QEL_LC_CT_UNPOISON(sk.data(), sk.size());
    const int verify =
        mldsa_verify_internal<P>(sig.data(), message, sizeof(message), prefix, sizeof(prefix), pk.data(), false);
    return keygen == 0 && from_private == 0 && rebuilt == pk && sign == 0 && verify == 0;
}

}  // namespace

int main() {
    bool ok = probe<mldsa44_params>();
    ok = probe<mldsa65_params>() && ok;
    ok = probe<mldsa87_params>() && ok;
    // The path valgrind's processor let the run take: a run is only as good as the path it covers.
    std::printf("%s (polynomial layer %s, rejection kernels %s)\n",
                ok ? "constant-time probe completed" : "constant-time probe: an operation failed", mldsa_impl_name(),
                mldsa_rej_vector_path() ? "yes" : "no");
    return ok ? 0 : 1;
}
