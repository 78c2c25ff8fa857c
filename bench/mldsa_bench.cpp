// ML-DSA key generation from a seed, signing and verification per parameter set, through the
// method records as the key layer calls them. OpenSSL 3.0 has no ML-DSA, so the rows are absolute
// figures: the portable path, the baseline for the vector kernels. Names are
// "ML-DSA-65 sign/qel", labelled with the path taken. Signing draws fresh randomness each time, so
// its figure is the mean over the rejection loop's varying number of attempts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"

namespace {

using qel::lc::pqdsa_params;

enum class step { keygen, sign, verify };

void mldsa_step(benchmark::State& state, const pqdsa_params* (*get)(), step which) {
    const pqdsa_params* p = get();
    std::vector<std::uint8_t> seed(p->keygen_seed_len, 0x5A), pk(p->public_key_len), sk(p->private_key_len);
    std::vector<std::uint8_t> sig(p->signature_len), message(64, 0x33);
    std::size_t sig_len = 0;
    p->method->keygen_from_seed(pk.data(), sk.data(), seed.data());
    p->method->sign_with_context(sk.data(), sig.data(), &sig_len, message.data(), message.size(), nullptr, 0);
    state.SetLabel(qel::lc::mldsa_impl_name());
    for (auto _ : state) {
        int ok = 0;
        switch (which) {
        case step::keygen: ok = p->method->keygen_from_seed(pk.data(), sk.data(), seed.data()); break;
        case step::sign:
            ok = p->method->sign_with_context(sk.data(), sig.data(), &sig_len, message.data(), message.size(), nullptr,
                                              0);
            break;
        case step::verify:
            ok = p->method->verify_with_context(pk.data(), sig.data(), sig_len, message.data(), message.size(), nullptr,
                                                0);
            break;
        }
        if (ok != 1) {
            state.SkipWithError("the operation failed");
            return;
        }
        benchmark::DoNotOptimize(sig.data());
        benchmark::DoNotOptimize(pk.data());
    }
}

const int registered = [] {
    const std::pair<const char*, const pqdsa_params* (*)()> sets[] = {{"ML-DSA-44", qel::lc::pqdsa_params_mldsa44},
                                                                      {"ML-DSA-65", qel::lc::pqdsa_params_mldsa65},
                                                                      {"ML-DSA-87", qel::lc::pqdsa_params_mldsa87}};
    const std::pair<const char*, step> steps[] = {
        {"keygen", step::keygen}, {"sign", step::sign}, {"verify", step::verify}};
    for (const auto& [set, get] : sets) {
        for (const auto& [name, which] : steps) {
            benchmark::RegisterBenchmark((std::string(set) + " " + name + "/qel").c_str(), mldsa_step, get, which);
        }
    }
    return 0;
}();

}  // namespace
