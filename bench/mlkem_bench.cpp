// ML-KEM key generation from a seed, encapsulation and decapsulation per parameter set, through the
// KEM method records as the key layer calls them, on the vector path and the portable path side by
// side: each row sets the capability vector as OPENSSL_ia32cap would ("avx2": as detected;
// "portable": AVX2 cleared, which is what a processor without AVX2 runs, the four-lane SHAKE
// included) and restores it afterwards. Then the polynomial kernels alone next to their portable
// forms. OpenSSL 3.0 has no ML-KEM, so there is no third column. Names are
// "ML-KEM-768 encapsulate/avx2", labelled with the path actually taken.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/mlkem/mlkem_avx2.h"

namespace {

using qel::lc::kem_params;

constexpr const char* PORTABLE_MASK = ":~0x20";  // AVX2, word 2 bit 5

// Runs the enclosing benchmark under a capability mask ("" for none) and puts the vector back.
class capability_scope {
public:
    explicit capability_scope(const char* mask) {
        if (const char* old = std::getenv("OPENSSL_ia32cap")) saved_ = old, had_ = true;
        if (*mask != '\0') {
            setenv("OPENSSL_ia32cap", mask, 1);
        } else {
            unsetenv("OPENSSL_ia32cap");
        }
        qel::lc::cpu_capabilities_detect();
    }
    ~capability_scope() {
        if (had_) {
            setenv("OPENSSL_ia32cap", saved_.c_str(), 1);
        } else {
            unsetenv("OPENSSL_ia32cap");
        }
        qel::lc::cpu_capabilities_detect();
    }
    capability_scope(const capability_scope&) = delete;
    capability_scope& operator=(const capability_scope&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

enum class step { keygen, encapsulate, decapsulate };

void mlkem_step(benchmark::State& state, const kem_params* (*get)(), step which, const char* mask) {
    const capability_scope scope(mask);
    if (*mask == '\0' && !qel::lc::mlkem_vector_path()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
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
        case step::decapsulate: ok = p->method->decapsulate(secret.data(), &ss_size, ct.data(), dk.data()); break;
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
    const std::pair<const char*, const char*> paths[] = {{"avx2", ""}, {"portable", PORTABLE_MASK}};
    for (const auto& [set, get] : sets) {
        for (const auto& [name, which] : steps) {
            for (const auto& [path, mask] : paths) {
                benchmark::RegisterBenchmark((std::string(set) + " " + name + "/" + path).c_str(), mlkem_step, get,
                                             which, mask);
            }
        }
    }
    return 0;
}();

// ---- The polynomial kernels next to their portable forms ----

bool skip_without_avx2(benchmark::State& state) {
    if (qel::lc::cpu::has(qel::lc::cpu::feature::avx2)) return false;
    state.SkipWithError("no AVX2 on this processor");
    return true;
}

qel::lc::mlkem_poly bench_poly() {
    qel::lc::mlkem_poly p;
    for (int i = 0; i < qel::lc::MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>((i * 1237) % qel::lc::MLKEM_Q);
    return p;
}

// One transform on a copy of the same polynomial, by the kernel (with the constant block) or the
// portable form.
void poly_transform(benchmark::State& state, void (*kernel)(qel::lc::mlkem_poly*, const std::int16_t*),
                    void (*portable)(qel::lc::mlkem_poly*)) {
    if (kernel != nullptr && skip_without_avx2(state)) return;
    const qel::lc::mlkem_poly p = bench_poly();
    for (auto _ : state) {
        qel::lc::mlkem_poly t = p;
        if (kernel != nullptr) {
            kernel(&t, qel::lc::mlkem_avx2_consts.data());
        } else {
            portable(&t);
        }
        benchmark::DoNotOptimize(t);
    }
}

// One row of ML-KEM-768's matrix times the secret: three base products and their cache.
template <bool Vector>
void polyvec_basemul_k3(benchmark::State& state) {
    if (Vector && skip_without_avx2(state)) return;
    qel::lc::mlkem_polyvec<3> a, b;
    for (int j = 0; j < 3; ++j) a.vec[j] = b.vec[j] = bench_poly();
    qel::lc::mlkem_polyvec_cache<3> cache;
    qel::lc::mlkem_poly r;
    for (auto _ : state) {
        for (int j = 0; j < 3; ++j) {
            if constexpr (Vector) {
                qel::lc::mlkem_cache_compute_avx2(&cache.vec[j], &b.vec[j], qel::lc::mlkem_avx2_consts.data());
            } else {
                qel::lc::mlkem_poly_cache_compute_portable(&cache.vec[j], &b.vec[j]);
            }
        }
        if constexpr (Vector) {
            qel::lc::mlkem_basemul_acc_k3_avx2(&r, &a, &b, &cache);
        } else {
            qel::lc::mlkem_polyvec_basemul_acc_portable<3>(&r, &a, &b, &cache);
        }
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK_CAPTURE(poly_transform, ntt_avx2, qel::lc::mlkem_ntt_avx2, nullptr)->Name("ML-KEM poly ntt/avx2");
BENCHMARK_CAPTURE(poly_transform, ntt_portable, nullptr, qel::lc::mlkem_poly_ntt_portable)
    ->Name("ML-KEM poly ntt/portable");
BENCHMARK_CAPTURE(poly_transform, inverse_avx2, qel::lc::mlkem_ntt_inverse_avx2, nullptr)
    ->Name("ML-KEM poly ntt_inverse/avx2");
BENCHMARK_CAPTURE(poly_transform, inverse_portable, nullptr, qel::lc::mlkem_poly_ntt_inverse_portable)
    ->Name("ML-KEM poly ntt_inverse/portable");
BENCHMARK(polyvec_basemul_k3<true>)->Name("ML-KEM polyvec cache+basemul k3/avx2");
BENCHMARK(polyvec_basemul_k3<false>)->Name("ML-KEM polyvec cache+basemul k3/portable");

}  // namespace
