// OpenSSL 3's ECDSA signing and verification and ECDH derivation on P-256, P-384 and P-521,
// through EVP_PKEY contexts set up once, the reference for ec_bench.cpp (same digest sizes).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

// Times OpenSSL 3's ECDSA signing (op 0), ECDSA verification (op 1) and ECDH derivation (op 2) on
// P-256, P-384 and P-521, in microseconds. The deleters let unique_ptr free the generated keys and
// the context on every return path. Set-up generates a key and a peer and readies one context. For
// derivation it sets the peer. For the other two ops it signs the digest once, which gives
// verification its signature, and then switches the context to verify when op is 1. The loop
// repeats only the chosen operation and stops at the first failure.
struct pkey_deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

struct curve {
    const char* name;
    // Length of the all-0x5a digest that is signed; P-521 uses 64 bytes.
    std::size_t digest_len;
};
constexpr curve P256{"P-256", 32}, P384{"P-384", 48}, P521{"P-521", 64};

void ec_openssl(benchmark::State& state, curve c, int op) {
    std::unique_ptr<EVP_PKEY, pkey_deleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
    std::unique_ptr<EVP_PKEY, pkey_deleter> peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name));
    std::unique_ptr<EVP_PKEY_CTX, ctx_deleter> ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const std::vector<unsigned char> digest(c.digest_len, 0x5a);
    // sig_len keeps the set-up signature's actual length, which verification passes back
    // unchanged.
    std::vector<unsigned char> sig(150);
    std::size_t sig_len = sig.size();
    bool ready = ctx && peer;
    if (ready && op == 2) {
        ready = EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1;
    } else if (ready) {
        ready = EVP_PKEY_sign_init(ctx.get()) == 1 &&
                EVP_PKEY_sign(ctx.get(), sig.data(), &sig_len, digest.data(), digest.size()) == 1 &&
                (op == 0 || EVP_PKEY_verify_init(ctx.get()) == 1);
    }
    if (!ready) {
        state.SkipWithError("OpenSSL EC set-up failed");
        return;
    }
    // 66 bytes is P-521's shared secret length, (521 + 7) / 8, the largest of the three curves.
    unsigned char secret[66];
    for (auto _ : state) {
        bool ok = false;
        if (op == 0) {
            // len is reset on each call because EVP_PKEY_sign writes the signature's length back
            // into it, and that length can differ between signatures.
            std::size_t len = sig.size();
            ok = EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1;
        } else if (op == 1) {
            ok = EVP_PKEY_verify(ctx.get(), sig.data(), sig_len, digest.data(), digest.size()) == 1;
        } else {
            std::size_t len = sizeof(secret);
            ok = EVP_PKEY_derive(ctx.get(), secret, &len) == 1;
        }
        if (!ok) {
            state.SkipWithError("OpenSSL operation failed");
            break;
        }
    }
}

// Each curve gets three rows, where op 0, 1 and 2 select sign, verify and ECDH.
BENCHMARK_CAPTURE(ec_openssl, p256_sign, P256, 0)->Name("p256 ecdsa sign/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p256_verify, P256, 1)->Name("p256 ecdsa verify/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p256_ecdh, P256, 2)->Name("p256 ecdh/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p384_sign, P384, 0)->Name("p384 ecdsa sign/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p384_verify, P384, 1)->Name("p384 ecdsa verify/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p384_ecdh, P384, 2)->Name("p384 ecdh/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p521_sign, P521, 0)->Name("p521 ecdsa sign/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p521_verify, P521, 1)->Name("p521 ecdsa verify/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ec_openssl, p521_ecdh, P521, 2)->Name("p521 ecdh/openssl")->Unit(benchmark::kMicrosecond);

}  // namespace
