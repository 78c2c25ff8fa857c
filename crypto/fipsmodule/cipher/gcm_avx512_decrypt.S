/*
 * AES-GCM decryption with 512-bit vectors (AVX-512 F/DQ/BW/VL, VAES, VPCLMULQDQ):
 *
 *   void qel_lc_gcm_vaes_decrypt(const aes_key_schedule *key, gcm_context *ctx, uint32_t *partial,
 *                                          const uint8_t *in, size_t len, uint8_t *out);
 *
 * The twin of the encryption kernel (gcm_avx512.S), on the same context form and from the same
 * source (gcm_avx512_kernel.inc): the ciphertext it hashes is its input.
 */

#include "gcm_avx512_ghash.inc"
#include "gcm_avx512_kernel.inc"

	.text

gcm_stream_kernel qel_lc_gcm_vaes_decrypt, 1

	.section .note.GNU-stack, "", @progbits
