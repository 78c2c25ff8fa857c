// Runs ML-KEM on secrets marked undefined for valgrind: under valgrind every branch or memory
// address that depends on a secret is reported, and the test fails on any report. Decapsulation
// runs with the secret vector, z and the whole ciphertext marked, on a valid ciphertext and on
// tampered ones, so implicit rejection is shown to take the same path as acceptance. Key
// generation runs with the seed marked and encapsulation with the message marked. Built against
// the library compiled with QEL_LC_CT_VALGRIND; without valgrind it only computes.

#include <cstdio>
#include <cstring>
#include <vector>

#include "qel_lc/bn.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"

using namespace qel::lc;

namespace {

template <class P>
bool probe() {
    using sizes = mlkem_sizes<P>;
    std::vector<std::uint8_t> ek(sizes::ENCAPS_KEY), dk(sizes::DECAPS_KEY), ct(sizes::CIPHERTEXT);
    std::uint8_t seed[64], m[32], k_enc[32], k_dec[32];
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + P::K);
    for (int i = 0; i < 32; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::size_t ek_size = ek.size(), dk_size = dk.size();

    QEL_LC_CT_POISON(seed, sizeof(seed));
    int keygen = mlkem_keypair_from_seed<P>(ek.data(), &ek_size, dk.data(), &dk_size, seed);
    // The encapsulation key and its hash are public; the rest of the decapsulation key stays marked.
    QEL_LC_CT_UNPOISON(ek.data(), ek.size());
    QEL_LC_CT_UNPOISON(dk.data() + sizes::DK_EK_OFFSET, sizes::ENCAPS_KEY + 32);

    QEL_LC_CT_POISON(m, sizeof(m));
    int encaps = mlkem_encapsulate_with_seed<P>(ct.data(), k_enc, ek.data(), m);
    QEL_LC_CT_UNPOISON(ct.data(), ct.size());

    bool ok = keygen == 0 && encaps == 0;
    // The valid ciphertext, then a change in the first u coefficient and in the last v byte.
    for (const std::size_t tamper : {sizes::CIPHERTEXT, std::size_t{0}, sizes::CIPHERTEXT - 1}) {
        std::vector<std::uint8_t> c = ct;
        if (tamper < c.size()) c[tamper] ^= 0x04;
        QEL_LC_CT_POISON(c.data(), c.size());
        QEL_LC_CT_POISON(dk.data(), sizes::DK_EK_OFFSET);
        QEL_LC_CT_POISON(dk.data() + sizes::DK_Z_OFFSET, 32);
        int decaps = mlkem_decapsulate<P>(k_dec, c.data(), dk.data());
        QEL_LC_CT_UNPOISON(&decaps, sizeof(decaps));
        QEL_LC_CT_UNPOISON(k_dec, sizeof(k_dec));
        QEL_LC_CT_UNPOISON(k_enc, sizeof(k_enc));
        QEL_LC_CT_UNPOISON(dk.data(), dk.size());
        const bool same = std::memcmp(k_dec, k_enc, sizeof(k_dec)) == 0;
        ok = ok && decaps == 0 && same == (tamper == sizes::CIPHERTEXT);
    }
    return ok;
}

}  // namespace

int main() {
    bool ok = probe<mlkem512_params>();
    ok = probe<mlkem768_params>() && ok;
    ok = probe<mlkem1024_params>() && ok;
    // The path valgrind's processor let the run take: a run is only as good as the path it covers.
    std::printf("%s (polynomial layer %s, rejection kernel %s)\n",
                ok ? "constant-time probe completed" : "constant-time probe: an operation failed", mlkem_impl_name(),
                mlkem_rej_vector_path() ? "yes" : "no");
    return ok ? 0 : 1;
}
