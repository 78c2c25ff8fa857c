/*
 * AES-GCM with 512-bit vectors (AVX-512 F/DQ/BW/VL, VAES, VPCLMULQDQ):
 *
 *   void qel_lc_ghash_table_init_avx512(uint8_t table[16][16], const uint64_t h[2]);
 *   void qel_lc_ghash_mul_single_avx512(uint8_t acc[16], const uint8_t table[16][16]);
 *   void qel_lc_ghash_blocks_avx512(uint8_t acc[16], const uint8_t table[16][16], const uint8_t *in, size_t len);
 *   void qel_lc_gcm_iv_to_counter_avx512(const aes_key_schedule *key, gcm_context *ctx, const uint8_t *iv, size_t len);
 *   void qel_lc_gcm_encrypt_stream_avx512(const aes_key_schedule *key, gcm_context *ctx, uint32_t *partial,
 *                                          const uint8_t *in, size_t len, uint8_t *out);
 *
 * The key-power table holds H^16 first and H^1 last, doubled and byte-reversed. While these
 * routines serve a context, its counter block holds the last counter block used, byte-reversed
 * (the 32-bit counter little-endian in bytes 0-3), and `partial` counts the bytes of the current
 * block already encrypted and added into the accumulator whose multiplication by H is pending
 * (gcm_avx512_kernel.inc describes the stream kernel). Nothing key-derived outlives a call: the
 * bulk GHASH (which also hashes nonces of other lengths than 12 bytes) and the stream kernel wipe
 * the key powers they keep in their frames, the other set-up routines use no stack memory beyond
 * saved registers, and every vector register is cleared before they return.
 */

#include "gcm_avx512_ghash.inc"
#include "gcm_avx512_kernel.inc"

	.text

gcm_entry qel_lc_ghash_table_init_avx512
	/* The doubled subkey, the carry correction selected without a branch. */
	vmovdqu64		(%rsi), %xmm0
	vpshufd		$0x4e, %xmm0, %xmm0
	vpsllq		$1, %xmm0, %xmm1
	vpsrlq		$63, %xmm0, %xmm2
	vpslldq		$8, %xmm2, %xmm3
	vpor		%xmm3, %xmm1, %xmm1
	vpshufd		$0xbe, %xmm2, %xmm2
	vpcmpeqd	GCM_CARRY, %xmm2, %xmm2
	vpand		GCM_POLY, %xmm2, %xmm2
	vpxor		%xmm2, %xmm1, %xmm1
	vmovdqu64	GCM_REDUCE, %zmm8
	vshufi64x2	$0, %zmm1, %zmm1, %zmm1
	ghash_mul	z, 1, 1, 2, 3, 4, 5, 6, 8		/* H^2 in every lane */
	vinserti32x4	$1, %xmm1, %ymm2, %ymm3			/* (H^2, H^1) */
	ghash_mul	y, 3, 2, 4, 5, 6, 7, 9, 8		/* (H^4, H^3) */
	vinserti64x4	$1, %ymm3, %zmm4, %zmm4			/* (H^4, H^3, H^2, H^1) */
	vmovdqu64	%zmm4, 192(%rdi)
	vshufi64x2	$0, %zmm4, %zmm4, %zmm5
	ghash_mul	z, 4, 5, 6, 9, 10, 11, 12, 8		/* (H^8 .. H^5) */
	vmovdqu64	%zmm6, 128(%rdi)
	vshufi64x2	$0, %zmm6, %zmm6, %zmm7
	ghash_mul	z, 4, 7, 13, 9, 10, 11, 12, 8		/* (H^12 .. H^9) */
	vmovdqu64	%zmm13, 64(%rdi)
	ghash_mul	z, 6, 7, 14, 9, 10, 11, 12, 8		/* (H^16 .. H^13) */
	vmovdqu64	%zmm14, (%rdi)
	clear_vector_registers
	ret
gcm_end qel_lc_ghash_table_init_avx512

gcm_entry qel_lc_ghash_mul_single_avx512
	vmovdqu64		GCM_BSWAP, %xmm7
	vmovdqu64		GCM_REDUCE, %xmm8
	vmovdqu64		(%rdi), %xmm0
	vpshufb		%xmm7, %xmm0, %xmm0
	vmovdqu64		240(%rsi), %xmm1
	ghash_mul	x, 0, 1, 2, 3, 4, 5, 6, 8
	vpshufb		%xmm7, %xmm2, %xmm2
	vmovdqu64		%xmm2, (%rdi)
	clear_vector_registers
	ret
gcm_end qel_lc_ghash_mul_single_avx512

/*
 * Bulk GHASH: groups of 48 blocks by H^48 .. H^1, then at most one group of 32 blocks by H^32 ..
 * H^1 or of 16 by the table's H^16 .. H^1, then a tail of up to 255 bytes read under byte masks,
 * its last block zero-padded; one reduction per group. The powers past H^16 are raised into the
 * frame once per call, the first time a group of 32 or more needs them (only H^32 .. H^17 when no
 * group of 48 comes), and the frame is wiped before the return of any call longer than 256 bytes.
 *
 * Constant time: every branch tests the length left, every address is the input's, the table's
 * or the frame's plus an offset chosen by lengths; the tail's masks are table entries indexed by
 * lengths. Data, accumulator and key powers only meet carry-less multiplies, shuffles and XORs.
 */
gcm_entry qel_lc_ghash_blocks_avx512
	pushq		%rbp
	movq		%rsp, %rbp
	pushq		%rcx				/* the length passed, for the wipe */
	subq		$768, %rsp
	andq		$-64, %rsp
	vmovdqu64	GCM_BSWAP, %zmm15
	vmovdqu64	GCM_REDUCE, %zmm18
	vmovdqu64		(%rdi), %xmm19
	vpshufb		%xmm15, %xmm19, %xmm19
	cmpq		$512, %rcx
	jb		.Lblocks_16
	powers_begin	0, %rsi
	powers_copy	0, %rsi
	.irp k, 1, 2, 3, 4
	power_step	\k
	.endr
	cmpq		$768, %rcx
	jb		.Lblocks_32
	.irp k, 5, 6, 7, 8
	power_step	\k
	.endr
.Lblocks_48:
	ghash_vectors	12, FRAME_POWERS, %rsp
	addq		$768, %rdx
	subq		$768, %rcx
	cmpq		$768, %rcx
	jae		.Lblocks_48
	cmpq		$512, %rcx
	jb		.Lblocks_16
.Lblocks_32:
	ghash_vectors	8, (FRAME_POWERS + 256), %rsp
	addq		$512, %rdx
	subq		$512, %rcx
.Lblocks_16:
	cmpq		$256, %rcx
	jb		.Lblocks_tail
	ghash_vectors	4, 0, %rsi
	addq		$256, %rdx
	subq		$256, %rcx
.Lblocks_tail:
	testq		%rcx, %rcx
	jz		.Lblocks_store
	leaq		qel_lc_gcm_avx512_len_to_mask64(%rip), %r10
	masks4		%rcx, %r10
	masked_load4	%rdx
	ghash_tail	%rsi, %rcx, %r10
.Lblocks_store:
	vpshufb		%xmm15, %xmm19, %xmm0
	vmovdqu64		%xmm0, (%rdi)
	cmpq		$256, -8(%rbp)
	jbe		.Lblocks_clear
	powers_wipe
.Lblocks_clear:
	clear_vector_registers
	movq		%rbp, %rsp
	popq		%rbp
	ret
gcm_end qel_lc_ghash_blocks_avx512

/*
 * J0 from an IV of any length and the tag mask E(K, J0). A schedule of another round count
 * leaves the context untouched (the engine refuses such a schedule before it gets here).
 */
gcm_entry qel_lc_gcm_iv_to_counter_avx512
	movl		KEY_ROUNDS(%rdi), %eax
	cmpl		$9, %eax
	je		.Liv_rounds_ok
	cmpl		$11, %eax
	je		.Liv_rounds_ok
	cmpl		$13, %eax
	jne		.Liv_done
.Liv_rounds_ok:
	cmpq		$12, %rcx
	jne		.Liv_hash
	vmovdqu64		GCM_ONE_BE, %xmm0
	movl		$0xfff, %r11d
	kmovw		%r11d, %k1
	vmovdqu8	(%rdx), %xmm0{%k1}
	jmp		.Liv_encrypt
.Liv_hash:
	/*
	 * GHASH of the IV, zero-padded, in the counter block by the bulk GHASH (its groups of 48
	 * blocks, its frame of powers wiped on its return), then the length block.
	 */
	vpxor		%xmm0, %xmm0, %xmm0
	vmovdqu64		%xmm0, CTX_COUNTER(%rsi)
	pushq		%rdi
	pushq		%rsi
	pushq		%rcx
	movq		%rsi, %rdi
	leaq		CTX_POWERS(%rsi), %rsi
	call		qel_lc_ghash_blocks_avx512
	popq		%rcx
	popq		%rsi
	popq		%rdi
	vmovdqu64		GCM_BSWAP, %xmm7
	vmovdqu64		GCM_REDUCE, %xmm8
	vmovdqu64		CTX_COUNTER(%rsi), %xmm0
	vpshufb		%xmm7, %xmm0, %xmm0
	movq		%rcx, %rax
	shlq		$3, %rax
	vmovq		%rax, %xmm1
	vpxor		%xmm1, %xmm0, %xmm0
	vmovdqu64		CTX_H1(%rsi), %xmm1
	ghash_mul	x, 0, 1, 2, 3, 4, 5, 6, 8
	vpshufb		%xmm7, %xmm2, %xmm0
.Liv_encrypt:
	movl		KEY_ROUNDS(%rdi), %eax
	leaq		16(%rdi), %r11
	vpxor		(%rdi), %xmm0, %xmm1
.Liv_round:
	vaesenc		(%r11), %xmm1, %xmm1
	addq		$16, %r11
	decl		%eax
	jnz		.Liv_round
	vaesenclast	(%r11), %xmm1, %xmm1
	vmovdqu64		%xmm1, CTX_TAG_MASK(%rsi)
	vpshufb		GCM_BSWAP, %xmm0, %xmm0
	vmovdqu64		%xmm0, CTX_COUNTER(%rsi)
.Liv_done:
	clear_vector_registers
	ret
gcm_end qel_lc_gcm_iv_to_counter_avx512

/* The encryption kernel (gcm_avx512_kernel.inc): the ciphertext it hashes is its output. */
gcm_stream_kernel qel_lc_gcm_encrypt_stream_avx512, 0

	.section .note.GNU-stack, "", @progbits
