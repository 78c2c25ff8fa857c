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
 * block already encrypted and added into the accumulator whose multiplication by H is pending.
 * Nothing key-derived is kept on the stack: the routines use no stack memory beyond saved
 * registers, and every vector register is cleared before they return.
 */

#include "gcm_avx512_ghash.inc"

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
 * Bulk GHASH: groups of sixteen blocks by H^16 .. H^1 with one reduction each, then a tail of up
 * to 255 bytes read under byte masks, its last block zero-padded.
 */
gcm_entry qel_lc_ghash_blocks_avx512
	vmovdqu64	GCM_BSWAP, %zmm15
	vmovdqu64	GCM_REDUCE, %zmm18
	vmovdqu64		(%rdi), %xmm19
	vpshufb		%xmm15, %xmm19, %xmm19
	testq		%rcx, %rcx
	jz		.Lblocks_store
	cmpq		$256, %rcx
	jb		.Lblocks_tail
	vmovdqu64	(%rsi), %zmm4
	vmovdqu64	64(%rsi), %zmm5
	vmovdqu64	128(%rsi), %zmm6
	vmovdqu64	192(%rsi), %zmm7
.Lblocks_group:
	.irp v, 1, 2, 3
	vmovdqu64	(64 * \v)(%rdx), %zmm\v
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endr
	vmovdqu64	(%rdx), %zmm0
	vpshufb		%zmm15, %zmm0, %zmm0
	vpxorq		%zmm19, %zmm0, %zmm0
	clmul_start	z, 0, 4, 9, 10, 11, 12
	clmul_add	z, 1, 5, 9, 10, 11, 12, 13
	clmul_add	z, 2, 6, 9, 10, 11, 12, 13
	clmul_add	z, 3, 7, 9, 10, 11, 12, 13
	sums_to_block	9, 10, 11, 12, 13, 18
	vmovdqa64	%xmm9, %xmm19
	addq		$256, %rdx
	subq		$256, %rcx
	cmpq		$256, %rcx
	jae		.Lblocks_group
	testq		%rcx, %rcx
	jz		.Lblocks_store
.Lblocks_tail:
	leaq		qel_lc_gcm_avx512_len_to_mask64(%rip), %r10
	masks4		%rcx, %r10
	masked_load4	%rdx
	.irp v, 0, 1, 2, 3
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endr
	vpxorq		%zmm19, %zmm0, %zmm0
	leaq		15(%rcx), %r8
	andq		$-16, %r8			/* every block, the last zero-padded, is multiplied */
	ghash_tail	%rsi, %r8, %r10, %r9, 0, 1, 2, 3, 19, 9, 10, 11, 12, 13, 14, 16, 18
.Lblocks_store:
	vpshufb		%xmm15, %xmm19, %xmm0
	vmovdqu64		%xmm0, (%rdi)
	clear_vector_registers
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
	/* GHASH of the IV, zero-padded, in the counter block, then the length block. */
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

/*
 * The encryption kernel. Registers across a body:
 *   rdi key, rsi context, rdx &partial, rcx input, r9 output, r8 bytes left, r10 len_to_mask64,
 *   zmm15 bswap_mask, zmm16 the next four counter blocks (byte-reversed), zmm17 +4 per lane,
 *   zmm18 ghash_reduce_const, xmm19 the accumulator (reversed), zmm4-7 the previous group's
 *   ciphertext (reversed, accumulator added) awaiting GHASH, zmm9-11 the product sums.
 */

/* One AES round on zmm0-3 with round key i, followed by step i of the pending group's GHASH. */
.macro enc_round i, last, pending
	vbroadcasti32x4	(16 * \i)(%rdi), %zmm8
	.if \last
	.irp v, 0, 1, 2, 3
	vaesenclast	%zmm8, %zmm\v, %zmm\v
	.endr
	.else
	.irp v, 0, 1, 2, 3
	vaesenc		%zmm8, %zmm\v, %zmm\v
	.endr
	.endif
	.if \pending
	.if \i == 1
	vmovdqu64	CTX_POWERS(%rsi), %zmm14
	clmul_start	z, 4, 14, 9, 10, 11, 12
	.elseif \i == 2
	vmovdqu64	(CTX_POWERS + 64)(%rsi), %zmm14
	clmul_add	z, 5, 14, 9, 10, 11, 12, 13
	.elseif \i == 3
	vmovdqu64	(CTX_POWERS + 128)(%rsi), %zmm14
	clmul_add	z, 6, 14, 9, 10, 11, 12, 13
	.elseif \i == 4
	vmovdqu64	(CTX_POWERS + 192)(%rsi), %zmm14
	clmul_add	z, 7, 14, 9, 10, 11, 12, 13
	.else
	spread_reduce_step	\i
	.endif
	.endif
.endm

/*
 * Sixteen counter blocks encrypted and XORed with the input: all 256 bytes, or (tail) the r8
 * bytes under the masks k1-k4. With `pending`, the previous group's GHASH runs between the
 * rounds and leaves the new accumulator in xmm19.
 */
.macro enc_group nr, pending, tail
	.irp v, 0, 1, 2, 3
	vpshufb		%zmm15, %zmm16, %zmm\v
	vpaddd		%zmm17, %zmm16, %zmm16
	.endr
	vbroadcasti32x4	(%rdi), %zmm8
	.irp v, 0, 1, 2, 3
	vpxorq		%zmm8, %zmm\v, %zmm\v
	.endr
	.if \tail
	masks4		%r8, %r10
	.endif
	.irp i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13
	.if \i < \nr
	enc_round	\i, 0, \pending
	.endif
	.endr
	.if \tail
	vmovdqu8	(%rcx), %zmm20{%k1}{z}
	vmovdqu8	64(%rcx), %zmm21{%k2}{z}
	vmovdqu8	128(%rcx), %zmm22{%k3}{z}
	vmovdqu8	192(%rcx), %zmm23{%k4}{z}
	.else
	.irp v, 0, 1, 2, 3
	vmovdqu64	(64 * \v)(%rcx), %zmm2\v
	.endr
	.endif
	enc_round	\nr, 1, 0
	.irp v, 0, 1, 2, 3
	vpxorq		%zmm2\v, %zmm\v, %zmm\v
	.endr
	.if \tail
	vmovdqu8	%zmm0, (%r9){%k1}
	vmovdqu8	%zmm1, 64(%r9){%k2}
	vmovdqu8	%zmm2, 128(%r9){%k3}
	vmovdqu8	%zmm3, 192(%r9){%k4}
	.else
	.irp v, 0, 1, 2, 3
	vmovdqu64	%zmm\v, (64 * \v)(%r9)
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endr
	vpxorq		%zmm19, %zmm0, %zmm4
	vmovdqa64	%zmm1, %zmm5
	vmovdqa64	%zmm2, %zmm6
	vmovdqa64	%zmm3, %zmm7
	addq		$256, %rcx
	addq		$256, %r9
	subq		$256, %r8
	.endif
.endm

/* One body per AES round count nr (10, 12, 14). */
.macro enc_body nr
.Lbody_\nr:
	body_entry	\nr, 0, .Lenc_exit, .Lstart_\nr, .Lstore_acc_\nr
.Lstart_\nr:
	vmovdqu64	GCM_INC_4444, %zmm17
	vbroadcasti32x4	CTX_COUNTER(%rsi), %zmm16
	vpaddd		GCM_INC_1234, %zmm16, %zmm16
	cmpq		$256, %r8
	jbe		.Lshort_\nr
	enc_group	\nr, 0, 0
.Lloop_\nr:
	cmpq		$256, %r8
	jbe		.Llast_\nr
	enc_group	\nr, 1, 0
	jmp		.Lloop_\nr
.Llast_\nr:
	enc_group	\nr, 1, 1
	jmp		.Ltail_hash_\nr
.Lshort_\nr:
	enc_group	\nr, 0, 1
.Ltail_hash_\nr:
	/* The last 1 to 256 bytes: r12 = 16 * the complete blocks among them. */
	movq		%r8, %r12
	andq		$-16, %r12
	testq		$15, %r8
	jz		.Lno_keystream_\nr
	/* The unfinished block's output (ciphertext, then unused keystream) is kept for the next call. */
	leaq		16(%r12), %rbx
	leaq		CTX_KEYSTREAM(%rsi), %r13
	subq		%r12, %r13
	bytes_mask	%rbx, 0, %k5, %r10
	bytes_mask	%r12, 0, %k6, %r10
	kandnq		%k5, %k6, %k5
	vmovdqu8	%zmm0, (%r13){%k5}
	bytes_mask	%rbx, 64, %k5, %r10
	bytes_mask	%r12, 64, %k6, %r10
	kandnq		%k5, %k6, %k5
	vmovdqu8	%zmm1, 64(%r13){%k5}
	bytes_mask	%rbx, 128, %k5, %r10
	bytes_mask	%r12, 128, %k6, %r10
	kandnq		%k5, %k6, %k5
	vmovdqu8	%zmm2, 128(%r13){%k5}
	bytes_mask	%rbx, 192, %k5, %r10
	bytes_mask	%r12, 192, %k6, %r10
	kandnq		%k5, %k6, %k5
	vmovdqu8	%zmm3, 192(%r13){%k5}
.Lno_keystream_\nr:
	vmovdqu8	%zmm0, %zmm0{%k1}{z}
	vmovdqu8	%zmm1, %zmm1{%k2}{z}
	vmovdqu8	%zmm2, %zmm2{%k3}{z}
	vmovdqu8	%zmm3, %zmm3{%k4}{z}
	.irp v, 0, 1, 2, 3
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endr
	vpxorq		%zmm19, %zmm0, %zmm0
	leaq		CTX_POWERS(%rsi), %rbx
	ghash_tail	%rbx, %r12, %r10, %r13, 0, 1, 2, 3, 19, 9, 10, 11, 12, 13, 14, 24, 18
	movl		%r8d, %eax
	andl		$15, %eax
	movl		%eax, (%rdx)
	/* The last counter block used: the group started 16 past it, and N blocks were used. */
	vmovdqu64		%xmm16, CTX_COUNTER(%rsi)
	leal		15(%r8d), %eax
	shrl		$4, %eax
	subl		$17, %eax
	addl		%eax, CTX_COUNTER(%rsi)
.Lstore_acc_\nr:
	store_acc	.Lenc_exit
.endm

gcm_entry qel_lc_gcm_encrypt_stream_avx512
	pushq		%rbx
	pushq		%r12
	pushq		%r13
	movl		KEY_ROUNDS(%rdi), %eax
	cmpl		$9, %eax
	je		.Lbody_10
	cmpl		$11, %eax
	je		.Lbody_12
	cmpl		$13, %eax
	je		.Lbody_14
	jmp		.Lenc_exit
	enc_body	10
	enc_body	12
	enc_body	14
.Lenc_exit:
	clear_vector_registers
	popq		%r13
	popq		%r12
	popq		%rbx
	ret
gcm_end qel_lc_gcm_encrypt_stream_avx512

	.section .note.GNU-stack, "", @progbits
