// RSA PKCS #1 v1.5 SHA-256 signing (the private operation with CRT, blinding and the check with
// e) and verification at 2048, 3072 and 4096 bits through key-operation contexts, next to the
// reference library's EVP_PKEY_sign / EVP_PKEY_verify on the same key. Names are
// "rsa sign <bits> bit/qel" and ".../openssl"; bench_main.cpp pairs them.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/oracle_rsa.h"
#include "qel_lc/evp.h"
#include "qel_lc/rsa.h"

namespace {

using namespace qel::lc;
using bytes = std::vector<std::uint8_t>;

/** One key per size for both sides, made once. */
const bytes& key_der(int bits) {
    static std::map<int, bytes> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, oracle::rsa_generate_pkcs8(bits).value_or(bytes{})).first;
    return it->second;
}

void ours(benchmark::State& state, int bits, bool sign) {
    const bytes& der = key_der(bits);
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    EVP_PKEY* key = evp_parse_private_key_der(&cbs);
    if (key == nullptr) {
        state.SkipWithError("key not parsed");
        return;
    }
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    const bytes digest(32, 0x5a);
    bytes sig(static_cast<std::size_t>(evp_pkey_size(key)));
    std::size_t sig_len = sig.size();
    const bool ready =
        evp_pkey_sign_init(ctx) && evp_pkey_ctx_set_signature_digest(ctx, evp_sha256()) > 0 &&
        evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()) &&
        (sign || (evp_pkey_verify_init(ctx) && evp_pkey_ctx_set_signature_digest(ctx, evp_sha256()) > 0));
    if (!ready) state.SkipWithError("context not set up");
    if (!sign && ready) {
        const RSA* rsa = static_cast<const RSA*>(key->key_data);
        state.SetLabel(bn_mod_exp_mont_choose(rsa->n->width).name);
    }
    if (sign && ready) {
        // The signature above filled the key's caches: name the kernel its CRT halves take.
        const RSA* rsa = static_cast<const RSA*>(key->key_data);
        state.SetLabel(
            bn_mod_exp_dual_choose(rsa->p, rsa->dmq1_padded, &rsa->q_mont->N, rsa->p, rsa->dmp1_padded, &rsa->p_mont->N)
                .name);
    }
    for (auto _ : state) {
        if (sign) {
            std::size_t len = sig.size();
            if (!evp_pkey_sign(ctx, sig.data(), &len, digest.data(), digest.size())) state.SkipWithError("sign failed");
        } else if (evp_pkey_verify(ctx, sig.data(), sig_len, digest.data(), digest.size()) != 1) {
            state.SkipWithError("verify failed");
        }
    }
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(key);
}

void reference(benchmark::State& state, int bits, bool sign) {
    oracle::rsa_bench bench(key_der(bits), sign);
    for (auto _ : state) {
        if (!bench.run()) state.SkipWithError("reference operation failed");
    }
}

const int registered = [] {
    for (int bits : {2048, 3072, 4096}) {
        for (bool sign : {true, false}) {
            const std::string key = std::string(sign ? "rsa sign " : "rsa verify ") + std::to_string(bits) + " bit";
            benchmark::RegisterBenchmark((key + "/qel").c_str(), ours, bits, sign)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((key + "/openssl").c_str(), reference, bits, sign)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}();

}  // namespace
