// ML-DSA key generation from a seed, signing and verification per parameter set, through the
// method records as the key layer calls them, on the vector path and the portable path side by
// side: the "portable" rows clear AVX2 in the capability vector for their run (what a processor
// without AVX2, or OPENSSL_ia32cap=:~0x20, gives: the four-lane SHAKE included) and put it back
// afterwards. Then the polynomial kernels alone next to their portable forms. OpenSSL 3.0 has no
// ML-DSA, so there is no third column. Names are "ML-DSA-65 sign/avx2", labelled with the path
// actually taken. Signing draws fresh randomness each time, so its figure is the mean over the
// rejection loop's varying number of attempts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/mldsa_avx2.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"

namespace {

using qel::lc::pqdsa_params;

// Clears AVX2 in the capability vector for one benchmark's run when asked, and restores it.
class without_avx2_scope {
public:
    explicit without_avx2_scope(bool clear) : saved_(qel::lc::cpu_capability_vector[AVX2.word]) {
        if (clear) qel::lc::cpu_capability_vector[AVX2.word] &= ~(std::uint32_t{1} << AVX2.bit);
    }
    ~without_avx2_scope() { qel::lc::cpu_capability_vector[AVX2.word] = saved_; }
    without_avx2_scope(const without_avx2_scope&) = delete;
    without_avx2_scope& operator=(const without_avx2_scope&) = delete;

private:
    static constexpr qel::lc::cpu::feature_position AVX2 = qel::lc::cpu::position_of(qel::lc::cpu::feature::avx2);
    std::uint32_t saved_;
};

enum class step { keygen, sign, verify };

void mldsa_step(benchmark::State& state, const pqdsa_params* (*get)(), step which, bool portable) {
    const without_avx2_scope scope(portable);
    if (!portable && !qel::lc::mldsa_vector_path()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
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
    const std::pair<const char*, bool> paths[] = {{"avx2", false}, {"portable", true}};
    for (const auto& [set, get] : sets) {
        for (const auto& [name, which] : steps) {
            for (const auto& [path, portable] : paths) {
                benchmark::RegisterBenchmark((std::string(set) + " " + name + "/" + path).c_str(), mldsa_step, get,
                                             which, portable);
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

qel::lc::mldsa_poly bench_poly() {
    qel::lc::mldsa_poly p;
    for (int i = 0; i < qel::lc::MLDSA_N; ++i) p.coeffs[i] = (i * 32749) % qel::lc::MLDSA_Q;
    return p;
}

// One transform on a copy of the same polynomial, by the kernel (with the constant block) or the
// portable form.
void poly_transform(benchmark::State& state, void (*kernel)(qel::lc::mldsa_poly*, const std::int32_t*),
                    void (*portable)(qel::lc::mldsa_poly*)) {
    if (kernel != nullptr && skip_without_avx2(state)) return;
    const qel::lc::mldsa_poly p = bench_poly();
    for (auto _ : state) {
        qel::lc::mldsa_poly t = p;
        if (kernel != nullptr) {
            kernel(&t, qel::lc::mldsa_avx2_consts.data());
        } else {
            portable(&t);
        }
        benchmark::DoNotOptimize(t);
    }
}

// One row of ML-DSA-65's matrix times a vector of five.
template <bool Vector>
void polyvec_acc5(benchmark::State& state) {
    if (Vector && skip_without_avx2(state)) return;
    qel::lc::mldsa_polyvec<5> row, vec;
    for (int l = 0; l < 5; ++l) row.vec[l] = vec.vec[l] = bench_poly();
    qel::lc::mldsa_poly out;
    for (auto _ : state) {
        if constexpr (Vector) {
            qel::lc::mldsa_pointwise_acc5_avx2(&out, &row, &vec, qel::lc::mldsa_avx2_consts.data());
        } else {
            qel::lc::mldsa_polyvec_pointwise_acc_portable<5>(&out, &row, &vec);
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK_CAPTURE(poly_transform, ntt_avx2, qel::lc::mldsa_ntt_avx2, nullptr)->Name("ML-DSA poly ntt/avx2");
BENCHMARK_CAPTURE(poly_transform, ntt_portable, nullptr, qel::lc::mldsa_poly_ntt_portable)
    ->Name("ML-DSA poly ntt/portable");
BENCHMARK_CAPTURE(poly_transform, inverse_avx2, qel::lc::mldsa_ntt_inverse_avx2, nullptr)
    ->Name("ML-DSA poly ntt_inverse/avx2");
BENCHMARK_CAPTURE(poly_transform, inverse_portable, nullptr, qel::lc::mldsa_poly_ntt_inverse_portable)
    ->Name("ML-DSA poly ntt_inverse/portable");
BENCHMARK(polyvec_acc5<true>)->Name("ML-DSA polyvec pointwise_acc L5/avx2");
BENCHMARK(polyvec_acc5<false>)->Name("ML-DSA polyvec pointwise_acc L5/portable");

}  // namespace
