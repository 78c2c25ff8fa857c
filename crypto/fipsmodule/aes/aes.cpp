// The AES entry points: each call picks the implementation from the capability vector (AES-NI,
// else the vector-permutation kernels with SSSE3, else the portable code).

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The portable code keeps one schedule for both directions and reports only "bad size".
int portable_set_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    return aes_portable_set_key(key, bits, schedule) == 0 ? 0 : -2;
}

#if defined(__x86_64__)
constexpr aes_impl AESNI = {aes_hw_set_encrypt_key, aes_hw_set_decrypt_key, aes_hw_encrypt_block,
                            aes_hw_decrypt_block,   aes_hw_ctr32_blocks,    true};
constexpr aes_impl VPAES = {vpaes_set_encrypt_key, vpaes_set_decrypt_key, vpaes_encrypt_block,
                            vpaes_decrypt_block,   vpaes_ctr32_blocks,    false};
#endif
constexpr aes_impl PORTABLE = {portable_set_key,           portable_set_key,          aes_portable_encrypt_block,
                               aes_portable_decrypt_block, aes_portable_ctr32_blocks, false};

}  // namespace

cpu::choice<const aes_impl*> aes_choose() {
#if defined(__x86_64__)
    if (cpu::has(cpu::feature::aesni)) return {&AESNI, "aesni"};
    if (cpu::has(cpu::feature::ssse3)) return {&VPAES, "vpaes"};
#endif
    return {&PORTABLE, "portable"};
}

int aes_key_setup_encrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    if (bits != 128 && bits != 192 && bits != 256) return -2;
    return aes_choose().impl->set_encrypt_key(key, bits, schedule);
}

int aes_key_setup_decrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    if (bits != 128 && bits != 192 && bits != 256) return -2;
    return aes_choose().impl->set_decrypt_key(key, bits, schedule);
}

void aes_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    aes_choose().impl->encrypt_block(in, out, key);
}

void aes_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    aes_choose().impl->decrypt_block(in, out, key);
}

}  // namespace qel::lc
