// ML-KEM key generation from a seed, encapsulation and decapsulation per parameter set, through the
// KEM method records as the key layer calls them. OpenSSL 3.0 has no ML-KEM, so the rows are
// absolute figures: the portable path, the baseline for the vector kernels. Names are
// "ML-KEM-768 keygen/qel", labelled with the path taken.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"

namespace {

using qel::lc::kem_params;

enum class step { keygen, encapsulate, decapsulate };

void mlkem_step(benchmark::State& state, const kem_params* (*get)(), step which) {
    const kem_params* p = get();
    std::vector<std::uint8_t> seed(p->keypair_seed_len, 0x5A), ek(p->encaps_key_len), dk(p->decaps_key_len);
    std::vector<std::uint8_t> ct(p->ciphertext_len), secret(p->shared_secret_len);
    std::size_t ek_size = ek.size(), dk_size = dk.size(), ct_size = ct.size(), ss_size = secret.size();
    p->method->keypair_from_seed(ek.data(), &ek_size, dk.data(), &dk_size, seed.data());
    p->method->encapsulate(ct.data(), &ct_size, secret.data(), &ss_size, ek.data());
    state.SetLabel(qel::lc::mlkem_impl_name());
    for (auto _ : state) {
        int ok = 0;
        switch (which) {
            case step::keygen:
                ok = p->method->keypair_from_seed(ek.data(), &ek_size, dk.data(), &dk_size, seed.data());
                break;
            case step::encapsulate:
                ok = p->method->encapsulate(ct.data(), &ct_size, secret.data(), &ss_size, ek.data());
                break;
            case step::decapsulate:
                ok = p->method->decapsulate(secret.data(), &ss_size, ct.data(), dk.data());
                break;
        }
        if (ok != 1) {
            state.SkipWithError("the operation failed");
            return;
        }
        benchmark::DoNotOptimize(secret.data());
        benchmark::DoNotOptimize(ek.data());
    }
}

const int registered = [] {
    const std::pair<const char*, const kem_params* (*)()> sets[] = {{"ML-KEM-512", qel::lc::kem_params_mlkem512},
                                                                    {"ML-KEM-768", qel::lc::kem_params_mlkem768},
                                                                    {"ML-KEM-1024", qel::lc::kem_params_mlkem1024}};
    const std::pair<const char*, step> steps[] = {
        {"keygen", step::keygen}, {"encapsulate", step::encapsulate}, {"decapsulate", step::decapsulate}};
    for (const auto& [set, get] : sets) {
        for (const auto& [name, which] : steps) {
            benchmark::RegisterBenchmark((std::string(set) + " " + name + "/qel").c_str(), mlkem_step, get, which);
        }
    }
    return 0;
}();

}  // namespace
