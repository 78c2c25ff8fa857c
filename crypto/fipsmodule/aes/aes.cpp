// The AES entry points: each call picks the implementation from the capability vector (AES-NI,
// else the vector-permutation kernels with SSSE3, else the portable code).

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

namespace qel::lc {

int aes_key_setup_encrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    if (bits != 128 && bits != 192 && bits != 256) return -2;
    if (aes_hw_capable()) return aes_hw_set_encrypt_key(key, bits, schedule);
    if (aes_vpaes_capable()) return vpaes_set_encrypt_key(key, bits, schedule);
    return aes_portable_set_key(key, bits, schedule) == 0 ? 0 : -2;
}

int aes_key_setup_decrypt(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    if (bits != 128 && bits != 192 && bits != 256) return -2;
    if (aes_hw_capable()) return aes_hw_set_decrypt_key(key, bits, schedule);
    if (aes_vpaes_capable()) return vpaes_set_decrypt_key(key, bits, schedule);
    return aes_portable_set_key(key, bits, schedule) == 0 ? 0 : -2;
}

void aes_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    if (aes_hw_capable()) {
        aes_hw_encrypt_block(in, out, key);
    } else if (aes_vpaes_capable()) {
        vpaes_encrypt_block(in, out, key);
    } else {
        aes_portable_encrypt_block(in, out, key);
    }
}

void aes_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    if (aes_hw_capable()) {
        aes_hw_decrypt_block(in, out, key);
    } else if (aes_vpaes_capable()) {
        vpaes_decrypt_block(in, out, key);
    } else {
        aes_portable_decrypt_block(in, out, key);
    }
}

}  // namespace qel::lc
