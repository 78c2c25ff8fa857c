// Runs AES, GHASH, the GCM engine, ChaCha20, Poly1305 and both AEADs' sealing on keys and
// plaintexts marked undefined for valgrind: under valgrind every branch or memory address that
// depends on them is reported, and the test fails on any report. Run once per processor path that
// valgrind can execute.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "crypto/chacha/chacha.h"
#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/fipsmodule/cipher/gcm.h"
#include "qel_lc/aead.h"

using namespace qel::lc;

namespace {

// Marks memory undefined for valgrind, so any later branch or address computed from it is
// reported. Outside valgrind these requests do nothing.
void poison(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
// Marks memory defined again, so that results leaving a routine, and a caller's checks on them,
// are not reported.
void unpoison(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Deterministic contents: byte i is seed + 31·i modulo 256, so every run feeds the same bytes.
void fill(std::uint8_t* p, std::size_t n, std::uint8_t seed) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + 31 * i);
}

void aes_paths() {
    std::uint8_t key[32], block[16], out[160], in[160], counter[16] = {};
    fill(key, sizeof(key), 1);
    fill(block, sizeof(block), 2);
    fill(in, sizeof(in), 3);
    // The 32-bit counter in bytes 12-15 starts at 0xfe. Over ten blocks it counts up past 0xff, so
    // the increment carries into byte 14 under poisoned data.
    counter[15] = 0xfe;
    poison(key, sizeof(key));
    poison(block, sizeof(block));
    poison(in, sizeof(in));
    // One key buffer of 32 bytes serves every size: 128-bit and 192-bit schedules read only its
    // first 16 or 24 bytes.
    for (unsigned bits : {128U, 192U, 256U}) {
        aes_key_schedule portable{};
        aes_portable_set_key(key, bits, &portable);
        aes_portable_encrypt_block(block, out, &portable);
        aes_portable_decrypt_block(out, out, &portable);
        aes_portable_ctr32_blocks(in, out, 10, &portable, counter);
#if defined(__x86_64__)
        aes_key_schedule v{};
        vpaes_set_encrypt_key(key, bits, &v);
        vpaes_encrypt_block(block, out, &v);
        vpaes_decrypt_block(out, out, &v);
        vpaes_ctr32_blocks(in, out, 10, &v, counter);
#endif
        aes_key_schedule schedule{}, dec{};
        aes_key_setup_encrypt(key, bits, &schedule);
        aes_key_setup_decrypt(key, bits, &dec);
        AES_ecb_encrypt(block, out, &schedule, AES_ENCRYPT);
        // Decryption reads a schedule built separately for decryption, so both schedule builders
        // run on the poisoned key.
        AES_ecb_encrypt(out, out, &dec, AES_DECRYPT);
    }
    unpoison(out, sizeof(out));
}

void ghash_rows() {
    // H is poisoned, so building the table and every multiply by it are checked.
    const std::uint64_t h[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    poison(h, sizeof(h));
    std::uint8_t table[16][16], acc[16], data[64];
    fill(acc, sizeof(acc), 4);
    fill(data, sizeof(data), 5);
    poison(acc, sizeof(acc));
    poison(data, sizeof(data));
    ghash_init_portable(table, h);
    gcm_gmult_portable(acc, table);
    gcm_ghash_portable(acc, table, data, sizeof(data));
#if defined(__x86_64__)
    ghash_init_nibble_table(table, h);
    ghash_mul_ssse3(acc, table);
    ghash_blocks_ssse3(acc, table, data, sizeof(data));
#endif
    unpoison(acc, sizeof(acc));
}

void seal_with(const EVP_AEAD* aead) {
    // out holds 316 bytes, room for the 300-byte plaintext plus a 16-byte tag.
    std::uint8_t key[32], nonce[12], ad[13], plain[300], out[316];
    fill(key, sizeof(key), 6);
    fill(nonce, sizeof(nonce), 7);
    fill(ad, sizeof(ad), 8);
    fill(plain, sizeof(plain), 9);
    EVP_AEAD_CTX ctx;
    evp_aead_ctx_zero(&ctx);
    // The key is poisoned before init, so the schedules and state derived from it are treated as
    // secret too.
    poison(key, sizeof(key));
    // Passing 0 as the tag length asks for the default tag.
    if (evp_aead_ctx_init(&ctx, aead, key, aead->key_length, 0, nullptr) != 1) {
        std::fprintf(stderr, "init failed\n");
        return;
    }
    poison(plain, sizeof(plain));
    poison(ad, sizeof(ad));
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{129}, std::size_t{300}}) {
        std::size_t out_len = 0;
        const int ok = evp_aead_ctx_seal(&ctx, out, &out_len, sizeof(out), nonce, 12, plain, len, ad, 13);
        // ok and the output are marked defined before they are tested or reused; otherwise the
        // check on ok would itself be reported.
        unpoison(&ok, sizeof(ok));
        unpoison(out, sizeof(out));
        if (ok != 1) std::fprintf(stderr, "seal failed\n");
    }
    evp_aead_ctx_cleanup(&ctx);
}

void poly1305_alone() {
    std::uint8_t key[32], msg[200], tag[16];
    fill(key, sizeof(key), 10);
    fill(msg, sizeof(msg), 11);
    poison(key, sizeof(key));
    poison(msg, sizeof(msg));
    // Lengths 0, 15, 32, 33 and 200 cover the empty message, a partial block, the 32/33-byte start
    // of the two-lane path and several full 64-byte steps.
    for (std::size_t len : {std::size_t{0}, std::size_t{15}, std::size_t{32}, std::size_t{33}, std::size_t{200}}) {
        poly1305_context ctx;
        poly1305_key_setup(&ctx, key);
        poly1305_absorb(&ctx, msg, len);
        poly1305_emit_tag(&ctx, tag);
        unpoison(tag, sizeof(tag));
    }
}

}  // namespace

// Returns 0 whatever happens; failure is signalled by valgrind's error reports, not by the exit
// code.
int main() {
    aes_paths();
    ghash_rows();
    poly1305_alone();
    seal_with(aead_aes_128_gcm());
    seal_with(aead_aes_256_gcm());
    seal_with(aead_chacha20_poly1305());
    return 0;
}
