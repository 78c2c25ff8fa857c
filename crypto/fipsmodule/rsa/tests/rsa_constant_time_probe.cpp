// Runs the RSA private operation and the decryption padding checks on secrets marked undefined for
// valgrind: every branch or memory address that depends on the private key or on a decrypted block
// is reported, and the test fails on any report. Built against the private operation, padding and
// big-number code compiled with QEL_LC_CT_VALGRIND; without valgrind it only computes.

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/fipsmodule/rsa/internal.h"

using namespace qel::lc;

// The probe links the private operation and the padding decoders without the key object's own
// file (which reaches the whole key layer); this is the size query that file would give.
std::size_t qel::lc::RSA_size(const RSA* key) { return BN_num_bytes(key->n); }

namespace {

// The primes of a 2048-bit test key, made for this probe.
const char* const P_HEX =
    "f1272717014597304b7135c7f1b7dee07003582ab8fc825d079d79ecf75971adb21f03eef977a4ee0fdc070ebab36c0f"
    "69cb9c4f7c8fbf827b89cf4b31722823823e08bd222e43bc13001c271f312550af6f88e627ddf4241c4c59cfb610ce1e"
    "38b865d6b275fcf3b208dd29b7f84610c4a17e72f9c3901f05da279685f38adb";
const char* const Q_HEX =
    "e30e71c05e08ab5228cd166eb55a89dd995d13c81c65848da33c51bee275af1d649fddbdfd15d8d42a15489efd83ad2e"
    "d86229ddf8cb9ea5b4abba122106815cf110b90a93e490ff18d1d2528e75eaa384214f4560463bbf701912d36e5e3818"
    "810e462cda45ae50f7406fb40787db3a430b5c58c1a3b5cc98b2118efb040c13";

bignum* from_hex(const char* hex) {
    std::string digits(hex);
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    std::string raw;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return BN_bin2bn(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), nullptr);
}

void poison(const bignum* bn) { QEL_LC_CT_POISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }

/** A key with every component; the primes' lowest and top words stay public (their size and parity are). */
RSA* make_key(BN_CTX* ctx) {
    static rsa_method method;
    auto* key = new RSA();
    key->method = &method;
    rwlock_init(&key->lock);
    key->p = from_hex(P_HEX);
    key->q = from_hex(Q_HEX);
    key->n = bn_new();
    key->e = bn_new();
    key->d = bn_new();
    key->dmp1 = bn_new();
    key->dmq1 = bn_new();
    bignum* pm1 = bn_dup(key->p);
    bignum* qm1 = bn_dup(key->q);
    bignum* lcm = bn_new();
    int no_inverse = 0;
    bn_sub_word(pm1, 1);
    bn_sub_word(qm1, 1);
    bn_set_word(key->e, 65537);
    bn_multiply(key->n, key->p, key->q, ctx);
    bn_common_multiple_consttime(lcm, pm1, qm1, ctx);
    bn_mod_inverse_consttime(key->d, &no_inverse, key->e, lcm, ctx);
    bn_div_consttime(nullptr, key->dmp1, key->d, pm1, 1024, ctx);
    bn_div_consttime(nullptr, key->dmq1, key->d, qm1, 1024, ctx);
    key->iqmp = bn_mod_inverse_general(nullptr, key->q, key->p, ctx);
    for (bignum* bn : {key->n, key->d, key->dmp1, key->dmq1, key->iqmp}) bn_trim_width(bn);
    for (bignum* bn : {key->d, key->dmp1, key->dmq1, key->iqmp, key->p, key->q}) poison(bn);
    for (bignum* prime : {key->p, key->q}) {
        QEL_LC_CT_UNPOISON(&prime->d[0], sizeof(bn_word));
        QEL_LC_CT_UNPOISON(&prime->d[prime->width - 1], sizeof(bn_word));
    }
    for (bignum* bn : {pm1, qm1, lcm}) bignum_free(bn);
    return key;
}

/** The private operation: blinded (a fresh draw, then squarings) and unblinded. */
bool private_operation(BN_CTX* ctx) {
    RSA* key = make_key(ctx);
    const std::size_t k = RSA_size(key);
    std::uint8_t in[256], out[256];
    for (std::size_t i = 0; i < k; i++) in[i] = static_cast<std::uint8_t>(i * 7 + 1);
    in[0] = 0x12;
    bool ok = true;
    for (int round = 0; round < 4; round++) {
        if (round == 3) key->flags |= RSA_FLAG_NO_BLINDING;
        int r = rsa_default_private_transform(key, out, in, k);
        QEL_LC_CT_UNPOISON(out, k);
        QEL_LC_CT_UNPOISON(&r, sizeof(r));
        ok = ok && r == 1;
    }
    return ok;
}

/** Type-2 and OAEP decoding of secret blocks, valid and not. */
bool padding_checks() {
    constexpr std::size_t K = 256;
    std::uint8_t block[K], out[K];
    std::size_t out_len = 0;
    bool ok = true;
    // A valid type-2 block, and one with too short a padding string.
    for (int variant = 0; variant < 2; variant++) {
        for (std::size_t i = 0; i < K; i++) block[i] = static_cast<std::uint8_t>(0x80 | i);
        block[0] = 0;
        block[1] = 2;
        block[variant == 0 ? 100 : 6] = 0;
        QEL_LC_CT_POISON(block, K);
        int r = pkcs1_unpad_type2(out, &out_len, K, block, K);
        QEL_LC_CT_UNPOISON(&r, sizeof(r));
        QEL_LC_CT_UNPOISON(out, K);
        QEL_LC_CT_UNPOISON(&out_len, sizeof(out_len));
        ok = ok && r == (variant == 0 ? 1 : 0);
    }
    // An OAEP encoding, decoded intact and with one byte of the data block changed.
    const std::uint8_t message[3] = {1, 2, 3};
    for (int variant = 0; variant < 2; variant++) {
        ok = ok && oaep_encode(block, K, message, sizeof(message), nullptr, 0, nullptr, nullptr) == 1;
        if (variant == 1) block[K - 10] ^= 1;
        QEL_LC_CT_POISON(block, K);
        int r = oaep_decode(out, &out_len, K, block, K, nullptr, 0, nullptr, nullptr);
        QEL_LC_CT_UNPOISON(&r, sizeof(r));
        QEL_LC_CT_UNPOISON(out, K);
        QEL_LC_CT_UNPOISON(&out_len, sizeof(out_len));
        ok = ok && r == (variant == 0 ? 1 : 0);
    }
    return ok;
}

}  // namespace

int main() {
    BN_CTX* ctx = bn_ctx_new();
    bool ok = private_operation(ctx);
    ok = padding_checks() && ok;
    BN_CTX_free(ctx);
    std::printf("%s\n", ok ? "constant-time probe completed" : "constant-time probe: an operation failed");
    return ok ? 0 : 1;
}
