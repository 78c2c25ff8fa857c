// Runs DSA signing on a private key and nonce marked undefined for valgrind: under valgrind every
// branch or memory address that depends on either is reported, and the test fails on any report.
// Built against the library compiled with QEL_LC_CT_VALGRIND; without valgrind it only computes.
// The key is a published 2048-bit key with a 256-bit q.

#include <cstdio>
#include <cstring>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/fipsmodule/dsa/dsa.h"

using namespace qel::lc;

namespace {

constexpr const char* P =
    "c1a59d215573949e0b20a974c2edf2e3137ff2463062f75f1d13df12aba1076bb2d013402b60af6c187fb0fa362167c9"
    "76c2617c726f9077f09e18c11b60f65008825bd6c02a1f57d3eb0ad41cd547de43d87f2525f971d42b306506e7ca03be"
    "63b35f4ada172d0a06924440a14250d7822ac2d5aeafed4619e79d4158a7d5eb2d9f023db181a8f094b2c6cb87cb8535"
    "416ac19813f07144660c557745f44a01c6b1029092c129b0d27183e82c5a21a80177ee7476eb95c466fb472bd3d2dc28"
    "6ce25847e93cbfa9ad39cc57035d0c7b64b926a9c7f5a7b2bc5abcbfbdc0b0e3fede3c1e02c44afc8aefc7957da07a0e"
    "5fd12339db8667616f62286df80d58ab";
constexpr const char* Q = "8000000000000000000000001bd62c65e8b87c89797f8f0cbfa55e4a6810e2c7";
constexpr const char* G =
    "aea5878740f1424d3c6ea9c6b4799615d2749298a17e26207f76cef340ddd390e1b1ad6b6c0010ad015a103342ddd452"
    "cac024b36e42d9b8ed52fafae7a1d3ce9e4b21f910d1356eb163a3e5a8184c781bf14492afa2e4b0a56d8884fd01a628"
    "b9662739c42e5c5795ade2f5f27e6de1d963917ce8806fc40d021cd87aa3aa3a9e4f0c2c4c45d2959b2578b2fb1a2229"
    "c37e181059b9d5e7b7862fa82e2377a49ed0f9dca820a5814079dd6610714efaf8b0cc683d8e72e4c884e6f9d4946b3e"
    "8d4cbb92adbbe7d4c47cc30be7f8c37ca81883a1aac6860059ff4640a29ccae73de20b12e63b00a88b2ee9ba94b75eb4"
    "0a656e15d9ec83731c85d0effcb9ef9f";
constexpr const char* X = "5a42e77248358f06ae980a2c64f6a22bea2bf7b4fc0015745053c432b7132a67";

bignum* from_hex(const char* hex) {
    bignum* bn = nullptr;
    bn_from_hex_text(&bn, hex);
    return bn;
}

void poison(const bignum* bn) { QEL_LC_CT_POISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }

}  // namespace

int main() {
    DSA* dsa = dsa_key_new();
    dsa->p = from_hex(P);
    dsa->q = from_hex(Q);
    dsa->g = from_hex(G);
    dsa->priv_key = from_hex(X);
    BN_CTX* ctx = bn_ctx_new();
    dsa->pub_key = bn_new();
    if (!BN_mod_exp_mont(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx, nullptr)) return 1;
    int failures = 0;
    std::uint8_t digest[32];
    for (int round = 0; round < 4; round++) {
        std::memset(digest, 0x30 + round, sizeof(digest));
        bignum* k = bn_new();
        if (!bn_words_rand_in_range(k, 1, dsa->q)) return 1;
        poison(k);
        poison(dsa->priv_key);
        DSA_SIG* sig = dsa_sign_with_nonce(digest, sizeof(digest), dsa, k, ctx);
        QEL_LC_CT_UNPOISON(dsa->priv_key->d, sizeof(bn_word) * static_cast<std::size_t>(dsa->priv_key->width));
        if (sig == nullptr || dsa_verify_digest(digest, sizeof(digest), sig, dsa) != 1) failures++;
        dsa_sig_free(sig);
        bn_clear_free(k);
    }
    BN_CTX_free(ctx);
    dsa_key_free(dsa);
    std::printf("dsa signing: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
