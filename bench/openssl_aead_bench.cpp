// OpenSSL 3's AEADs through EVP, the reference for aead_bench.cpp: one context per direction
// keyed once, re-armed per record with its nonce, a 13-byte AAD as in TLS 1.2 records.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Times OpenSSL 3's AES-GCM and ChaCha20-Poly1305 sealing and opening through EVP, plus GCM over
// additional data alone, at four record sizes. run keys one encrypt context and one decrypt
// context once, then seals a record during set-up so the open path has a ciphertext and tag to
// check. Each iteration re-initialises a context with only the nonce, so the key stays set.
// run_aad does the same with an empty message. Every row reports bytes per second, counted from
// the record or AAD size.
constexpr std::size_t SIZES[] = {64, 1350, 8192, 16384};

// Any name other than the two GCM ones selects ChaCha20-Poly1305, so the three names in the
// registration loop cover all three ciphers.
const EVP_CIPHER* cipher_of(const std::string& name) {
    if (name == "AES-128-GCM") return EVP_aes_128_gcm();
    if (name == "AES-256-GCM") return EVP_aes_256_gcm();
    return EVP_chacha20_poly1305();
}

void run(benchmark::State& state, std::string name, std::size_t size, bool seal) {
    const EVP_CIPHER* cipher = cipher_of(name);
    // The key length comes from the cipher: 16 bytes for AES-128-GCM and 32 for the other two,
    // with every byte set to 0x42.
    const std::vector<std::uint8_t> key(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)), 0x42);
    const std::uint8_t nonce[12] = {1, 2, 3};
    const std::uint8_t aad[13] = {0x17, 3, 3};
    // out holds size bytes of ciphertext plus room for the 16-byte tag that the seal path writes
    // right after it.
    std::vector<std::uint8_t> in(size, 0x5a), out(size + 16);
    std::uint8_t tag[16];
    int len = 0;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, cipher, nullptr, key.data(), nonce);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key.data(), nonce);
    // A record to open: sealed once.
    EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof(aad));
    EVP_EncryptUpdate(enc, out.data(), &len, in.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(enc, out.data() + size, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    // Only the ciphertext is kept here. Its tag stays in tag, which the open path hands back with
    // SET_TAG before Final checks it.
    const std::vector<std::uint8_t> sealed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    for (auto _ : state) {
        if (seal) {
            // A null cipher and null key re-arm the already keyed context with the nonce alone,
            // which keeps key set-up outside the timed loop.
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof(aad));
            EVP_EncryptUpdate(enc, out.data(), &len, in.data(), static_cast<int>(size));
            EVP_EncryptFinal_ex(enc, out.data() + size, &len);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
        } else {
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof(aad));
            EVP_DecryptUpdate(dec, out.data(), &len, sealed.data(), static_cast<int>(size));
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            // A failed tag check marks the row as skipped.
            if (EVP_DecryptFinal_ex(dec, out.data() + size, &len) != 1) state.SkipWithError("OpenSSL open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    // Only the payload is counted, not the AAD or the tag; for example, 1000 iterations at 1350 B
    // report 1,350,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// An empty message sealed under `size` bytes of additional data: GHASH alone.
void run_aad(benchmark::State& state, std::size_t size) {
    const std::vector<std::uint8_t> key(16, 0x42), aad(size, 0x17);
    const std::uint8_t nonce[12] = {1, 2, 3};
    std::uint8_t tag[16];
    int len = 0;
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nonce);
    for (auto _ : state) {
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        // With a null output buffer this update is taken as AAD. No plaintext follows, so Final
        // only completes the tag.
        EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(enc, tag, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(enc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const int registered = [] {
    for (const char* name : {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305"}) {
        for (std::size_t size : SIZES) {
            for (bool seal : {true, false}) {
                // 3 ciphers × 4 sizes × 2 directions make 24 rows, named like "AES-128-GCM seal 64
                // B/openssl". The lambda runs during static initialisation, before the benchmark
                // runner starts.
                const std::string label =
                    std::string(name) + (seal ? " seal " : " open ") + std::to_string(size) + " B/openssl";
                benchmark::RegisterBenchmark(label.c_str(), run, std::string(name), size, seal);
            }
        }
    }
    for (std::size_t size : SIZES) {
        const std::string label = "AES-128-GCM aad " + std::to_string(size) + " B/openssl";
        benchmark::RegisterBenchmark(label.c_str(), run_aad, size);
    }
    return 0;
}();

}  // namespace
