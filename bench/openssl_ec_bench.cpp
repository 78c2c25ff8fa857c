// OpenSSL 3's P-256 ECDSA signing and verification of a SHA-256-sized digest and ECDH derivation,
// through EVP_PKEY contexts set up once, the reference for ec_bench.cpp.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

struct pkey_deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

void p256_openssl(benchmark::State& state, int op) {
    std::unique_ptr<EVP_PKEY, pkey_deleter> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<EVP_PKEY, pkey_deleter> peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<EVP_PKEY_CTX, ctx_deleter> ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    const std::vector<unsigned char> digest(32, 0x5a);
    std::vector<unsigned char> sig(80);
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
        state.SkipWithError("OpenSSL P-256 set-up failed");
        return;
    }
    unsigned char secret[32];
    for (auto _ : state) {
        bool ok = false;
        if (op == 0) {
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

BENCHMARK_CAPTURE(p256_openssl, sign, 0)->Name("p256 ecdsa sign/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(p256_openssl, verify, 1)->Name("p256 ecdsa verify/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(p256_openssl, ecdh, 2)->Name("p256 ecdh/openssl")->Unit(benchmark::kMicrosecond);

}  // namespace
