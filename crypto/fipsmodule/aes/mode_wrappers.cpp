// Single-block AES in either direction, as the wrapper's raw AES keys use it.

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

namespace qel::lc {

void AES_ecb_encrypt(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key, int enc) {
    QEL_LC_ASSERT(in && out && key);
    QEL_LC_ASSERT((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
    if (enc == AES_ENCRYPT) {
        aes_encrypt_block(in, out, key);
    } else {
        aes_decrypt_block(in, out, key);
    }
}

}  // namespace qel::lc
