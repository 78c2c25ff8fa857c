/*
 * AES-GCM decryption with 512-bit vectors (AVX-512 F/DQ/BW/VL, VAES, VPCLMULQDQ):
 *
 *   void qel_lc_gcm_vaes_decrypt(const aes_key_schedule *key, gcm_context *ctx, uint32_t *partial,
 *                                          const uint8_t *in, size_t len, uint8_t *out);
 *
 * The twin of the encryption kernel (gcm_avx512.S), on the same context form: the counter block
 * holds the last counter block used, byte-reversed, and `partial` counts the bytes of the current
 * block already decrypted and added into the accumulator without the multiplication by H (16: a
 * whole block whose multiplication is pending). The kernel decrypts one piece and leaves the
 * context so that the next piece, or the tag, goes on from it; it computes no tag.
 *
 * Shape of a call, by the bytes L left once a pending block is completed:
 *   1 to 256     short path: one straight-line case per block count, powers from the context;
 *   257 to 511   group 0, then the medium path (powers up to H^32);
 *   512 and more groups 0 and 1, batches of 48 blocks, then a tail of 32, of 16 or of 0 further
 *                blocks, each closing in one of the cases for the final 0 to 16 blocks.
 * Groups of 16 blocks are decrypted while the GHASH of the group decrypted two steps earlier runs
 * between their AES rounds: each group's ciphertext is staged byte-reversed in the frame and
 * hashed later, 48 blocks under one reduction with the powers H^48 .. H^1 kept in the frame.
 *
 * Constant time: branches and addresses depend on lengths, the round count, the partial-block
 * count and the last byte of the counter, never on key, plaintext, ciphertext or hash values. The
 * last byte of the counter only chooses between two ways of forming the same counter blocks (a
 * byte add when no carry can leave that byte, else a 32-bit add). With a 12-byte nonce the
 * counter is the nonce and public; with other lengths it is GHASH of the nonce, and the branch
 * shows whether its last byte is within 16 blocks of a carry. The key powers the frame holds are
 * wiped before the call returns, and every vector register is cleared. (valgrind cannot run these
 * instructions, so this is argued from the code rather than checked.)
 */

#include "gcm_avx512_ghash.inc"

/* The frame: powers slot i holds H^(48 - i); staged holds three thirds of 16 reversed blocks. */
#define FRAME_POWERS 0
#define FRAME_STAGED 768
#define FRAME_SIZE 1536

	.text

/*
 * Registers across a body:
 *   rdi key, rsi context, rdx &partial, rcx input, r9 output, r8 bytes left, r10 len_to_mask64,
 *   r12 the last byte of the current counter block, r15 set once the frame holds key powers;
 *   in the cases: rbx the staged group still to hash, r13 its powers, r14 set when the final
 *   blocks are hashed as a batch of their own (after a 48-block reduction);
 *   zmm15 bswap_mask, zmm16 the current counter block (standard byte order, every lane; stored
 *   order on the short path), zmm17/zmm24 the byte adds +4/+1234, zmm26/zmm27 the 32-bit adds
 *   +1234/+4444, zmm18 ghash_reduce_const, xmm19 the accumulator (reversed, other lanes zero),
 *   zmm9-11 the product sums, zmm25 the value added into the first block of the next batch.
 */

/*
 * zmm0-3 = the first ceil(N / 4) vectors of a run of counter blocks: base + first, then + step per
 * vector.
 */
.macro ctr_run N, base, first, step
	vpaddd		%zmm\first, %zmm\base, %zmm0
	.if (\N + 3) / 4 > 1
	vpaddd		%zmm\step, %zmm0, %zmm1
	.endif
	.if (\N + 3) / 4 > 2
	vpaddd		%zmm\step, %zmm1, %zmm2
	.endif
	.if (\N + 3) / 4 > 3
	vpaddd		%zmm\step, %zmm2, %zmm3
	.endif
.endm

/*
 * The N counter blocks after the current one into zmm0-3 (standard byte order), by the byte add
 * when the last byte r12 is below 256 - N, else by the 32-bit add on the reversed blocks.
 */
.macro ctr_blocks N
	cmpl		$(256 - \N), %r12d
	jae		.Lctr_carry\@
	ctr_run		\N, 16, 24, 17
	jmp		.Lctr_done\@
.Lctr_carry\@:
	vpshufb		%zmm15, %zmm16, %zmm12
	ctr_run		\N, 12, 26, 27
	.irp v, 0, 1, 2, 3
	.if \v < (\N + 3) / 4
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endif
	.endr
.Lctr_done\@:
.endm

/* The next sixteen counter blocks into zmm0-3; the sixteenth becomes the current one. */
.macro ctr_group
	ctr_blocks	16
	vshufi64x2	$0xff, %zmm3, %zmm3, %zmm16
	addb		$16, %r12b
.endm

/*
 * Step i of hashing a staged third between AES rounds: mode 1 starts the sums (the accumulator
 * joins the first block), 2 adds, 3 adds and then reduces into the accumulator.
 */
.macro group_hash_step i, mode, src
	.if \i <= 4
	vmovdqa64	(FRAME_STAGED + 256 * \src + 64 * (\i - 1))(%rsp), %zmm28
	vmovdqa64	(FRAME_POWERS + 256 * \src + 64 * (\i - 1))(%rsp), %zmm14
	.if (\i == 1) && (\mode == 1)
	vpxorq		%zmm19, %zmm28, %zmm28
	clmul_start	z, 28, 14, 9, 10, 11, 12
	.else
	clmul_add	z, 28, 14, 9, 10, 11, 12, 13
	.endif
	.elseif \mode == 3
	spread_reduce_step	\i
	.endif
.endm

/*
 * One group of sixteen blocks: decrypted and written, its ciphertext staged (reversed) in third
 * dst; with mode 1-3 the third src is hashed between the rounds. Advances the pointers.
 */
.macro dec_group nr, mode, src, dst
	ctr_group
	vbroadcasti32x4	(%rdi), %zmm8
	.irp v, 0, 1, 2, 3
	vpxorq		%zmm8, %zmm\v, %zmm\v
	.endr
	.irp i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13
	.if \i < \nr
	vbroadcasti32x4	(16 * \i)(%rdi), %zmm8
	.irp v, 0, 1, 2, 3
	vaesenc		%zmm8, %zmm\v, %zmm\v
	.endr
	.if \mode
	group_hash_step	\i, \mode, \src
	.endif
	.endif
	.endr
	.irp v, 0, 1, 2, 3
	vmovdqu64	(64 * \v)(%rcx), %zmm2\v
	.endr
	vbroadcasti32x4	(16 * \nr)(%rdi), %zmm8
	.irp v, 0, 1, 2, 3
	vaesenclast	%zmm8, %zmm\v, %zmm\v
	.endr
	.irp v, 0, 1, 2, 3
	vpxorq		%zmm2\v, %zmm\v, %zmm\v
	vmovdqu64	%zmm\v, (64 * \v)(%r9)
	vpshufb		%zmm15, %zmm2\v, %zmm2\v
	vmovdqa64	%zmm2\v, (FRAME_STAGED + 256 * \dst + 64 * \v)(%rsp)
	.endr
	addq		$256, %rcx
	addq		$256, %r9
	subq		$256, %r8
.endm

/* Hashes a staged third with the powers of the same slots into the running sums. */
.macro hash_third third
	.irp v, 0, 1, 2, 3
	vmovdqa64	(FRAME_STAGED + 256 * \third + 64 * \v)(%rsp), %zmm28
	vmovdqa64	(FRAME_POWERS + 256 * \third + 64 * \v)(%rsp), %zmm14
	clmul_add	z, 28, 14, 9, 10, 11, 12, 13
	.endr
.endm

/* One power step: zmm v times H^8 (zmm14) in every lane, kept in v and stored at slot. */
.macro power_step v, slot
	ghash_mul	z, \v, 14, 22, 10, 11, 12, 13, 18
	vmovdqa64	%zmm22, %zmm\v
	vmovdqa64	%zmm22, (FRAME_POWERS + 16 * \slot)(%rsp)
.endm

/* H^17 .. H^32 (four steps) or H^17 .. H^48 (eight) from H^1 .. H^16 in the frame. */
.macro powers_up steps
	vbroadcasti32x4	(FRAME_POWERS + 16 * 40)(%rsp), %zmm14
	vmovdqa64	(FRAME_POWERS + 16 * 36)(%rsp), %zmm20
	vmovdqa64	(FRAME_POWERS + 16 * 32)(%rsp), %zmm21
	power_step	20, 28
	power_step	21, 24
	power_step	20, 20
	power_step	21, 16
	.if \steps == 8
	power_step	20, 12
	power_step	21, 8
	power_step	20, 4
	power_step	21, 0
	.endif
.endm

/* Jumps to pfx1 .. pfx16 by eax (1 to 16), a balanced tree of comparisons. */
.macro count_tree pfx
	cmpl		$8, %eax
	ja		.Ltree_9_16\@
	cmpl		$4, %eax
	ja		.Ltree_5_8\@
	cmpl		$2, %eax
	jb		\pfx\()1
	je		\pfx\()2
	cmpl		$3, %eax
	je		\pfx\()3
	jmp		\pfx\()4
.Ltree_5_8\@:
	cmpl		$6, %eax
	jb		\pfx\()5
	je		\pfx\()6
	cmpl		$7, %eax
	je		\pfx\()7
	jmp		\pfx\()8
.Ltree_9_16\@:
	cmpl		$12, %eax
	ja		.Ltree_13_16\@
	cmpl		$10, %eax
	jb		\pfx\()9
	je		\pfx\()10
	cmpl		$11, %eax
	je		\pfx\()11
	jmp		\pfx\()12
.Ltree_13_16\@:
	cmpl		$14, %eax
	jb		\pfx\()13
	je		\pfx\()14
	cmpl		$15, %eax
	je		\pfx\()15
	jmp		\pfx\()16
.endm

/* zmm16 = counter block N of the vectors zmm0-3 (lane (N - 1) % 4 of vector (N - 1) / 4). */
.macro keep_counter N
	.irp v, 0, 1, 2, 3
	.if \v == (\N - 1) / 4
	vshufi64x2	$(0x55 * ((\N - 1) % 4)), %zmm\v, %zmm\v, %zmm16
	.endif
	.endr
.endm

/* The N counter blocks of a case; the N-th becomes the current one. */
.macro ctr_final N
	ctr_blocks	\N
	keep_counter	\N
.endm

/* The short path's N counter blocks: 32-bit adds on the stored order, always carry-safe. */
.macro ctr_short N
	vbroadcasti32x4	CTX_COUNTER(%rsi), %zmm12
	.if \N == 1
	vpaddd		GCM_INC_1234, %xmm12, %xmm0
	.elseif \N == 2
	vpaddd		GCM_INC_1234, %ymm12, %ymm0
	.else
	vpaddd		GCM_INC_1234, %zmm12, %zmm0
	.if \N >= 5
	vpaddd		GCM_INC_5678, %zmm12, %zmm1
	.endif
	.if \N >= 9
	vpaddd		GCM_INC_8888, %zmm0, %zmm2
	.endif
	.if \N >= 13
	vpaddd		GCM_INC_8888, %zmm1, %zmm3
	.endif
	.endif
	keep_counter	\N
	.irp v, 0, 1, 2, 3
	.if \v < (\N + 3) / 4
	vpshufb		%zmm15, %zmm\v, %zmm\v
	.endif
	.endr
.endm

/* One AES round (op) on the N blocks of zmm0-3, the last vector w wide. */
.macro aes_vectors op, N, w
	.irp v, 0, 1, 2, 3
	.if \v < (\N + 3) / 4 - 1
	\op		%zmm8, %zmm\v, %zmm\v
	.elseif \v == (\N + 3) / 4 - 1
	\op		%\w\()mm8, %\w\()mm\v, %\w\()mm\v
	.endif
	.endr
.endm

/* Step i of hashing the pending group of a case (rbx, powers at r13; zmm25 joins its first block). */
.macro case_group_step i
	vmovdqu64	(64 * (\i - 1))(%rbx), %zmm28
	.if \i == 1
	vpxorq		%zmm25, %zmm28, %zmm28
	.endif
	vmovdqu64	(64 * (\i - 1))(%r13), %zmm14
	clmul_add	z, 28, 14, 9, 10, 11, 12, 13
.endm

/*
 * The hash of a case's final blocks, the first f of them complete (zmm20-23, reversed), then the
 * partial one (partial = 1) added unmultiplied; writes partial and, for a partial block, its
 * plaintext and unused keystream (zmm0-3) to the context's keystream block.
 */
.macro final_hash N, f, partial, short
	.if \partial
	leal		(-16 * (\N - 1))(%r8), %eax
	movl		%eax, (%rdx)
	.irp v, 0, 1, 2, 3
	.if \v == (\N - 1) / 4
	.if (\N - 1) % 4 == 0
	vmovdqu64	%xmm\v, CTX_KEYSTREAM(%rsi)
	.else
	vextracti32x4	$((\N - 1) % 4), %zmm\v, CTX_KEYSTREAM(%rsi)
	.endif
	.endif
	.endr
	.else
	movl		$0, (%rdx)
	.endif
	.if \short
	vmovdqa64	%zmm19, %zmm25
	.else
	/* After a 48-block batch the final blocks start a batch of their own from its result. */
	testq		%r14, %r14
	jz		.Lfinal_join\@
	sums_to_block	9, 10, 11, 12, 13, 18
	vmovdqa64	%xmm9, %xmm25
	vpxorq		%zmm9, %zmm9, %zmm9
	vpxorq		%zmm10, %zmm10, %zmm10
	vpxorq		%zmm11, %zmm11, %zmm11
	jmp		.Lfinal_go\@
.Lfinal_join\@:
	vpxorq		%zmm25, %zmm25, %zmm25
.Lfinal_go\@:
	.endif
	.if \f > 0
	vpxorq		%zmm25, %zmm20, %zmm20
	.irp v, 0, 1, 2, 3
	.if 4 * \v < \f
	.if \f - 4 * \v >= 4
	vmovdqu64	(CTX_POWERS + 16 * (16 - \f + 4 * \v))(%rsi), %zmm14
	.else
	kmovq		(8 * 16 * (\f - 4 * \v))(%r10), %k2
	vmovdqu8	(CTX_POWERS + 16 * (16 - \f + 4 * \v))(%rsi), %zmm14{%k2}{z}
	.endif
	clmul_add	z, 2\v, 14, 9, 10, 11, 12, 13
	.endif
	.endr
	sums_to_block	9, 10, 11, 12, 13, 18
	vmovdqa64	%xmm9, %xmm19
	.elseif !\short
	sums_to_block	9, 10, 11, 12, 13, 18
	vpxorq		%xmm25, %xmm9, %xmm19
	.endif
	.if \partial
	.irp v, 0, 1, 2, 3
	.if \v == (\N - 1) / 4
	.if (\N - 1) % 4 == 0
	vpxorq		%xmm2\v, %xmm19, %xmm19
	.else
	vextracti32x4	$((\N - 1) % 4), %zmm2\v, %xmm12
	vpxorq		%xmm12, %xmm19, %xmm19
	.endif
	.endif
	.endr
	.endif
.endm

/*
 * The case for N final blocks (r8 = their bytes, 16N - 15 to 16N): counters, AES, the pending
 * group's products between the first rounds (not on the short path), masked reads and writes of
 * the last vector (w wide), then the hash of the final blocks.
 */
.macro final_case nr, N, w, short
	leaq		(-64 * ((\N - 1) / 4))(%r8), %rax
	kmovq		(%r10, %rax, 8), %k1
	.if \short
	ctr_short	\N
	.else
	ctr_final	\N
	.endif
	vbroadcasti32x4	(%rdi), %zmm8
	aes_vectors	vpxorq, \N, \w
	.irp i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13
	.if \i < \nr
	vbroadcasti32x4	(16 * \i)(%rdi), %zmm8
	aes_vectors	vaesenc, \N, \w
	.if (\short == 0) && (\i <= 4)
	case_group_step	\i
	.endif
	.endif
	.endr
	.irp v, 0, 1, 2, 3
	.if \v < (\N + 3) / 4 - 1
	vmovdqu64	(64 * \v)(%rcx), %zmm2\v
	.elseif \v == (\N + 3) / 4 - 1
	vmovdqu8	(64 * \v)(%rcx), %\w\()mm2\v{%k1}{z}
	.endif
	.endr
	vbroadcasti32x4	(16 * \nr)(%rdi), %zmm8
	aes_vectors	vaesenclast, \N, \w
	.irp v, 0, 1, 2, 3
	.if \v < (\N + 3) / 4 - 1
	vpxorq		%zmm2\v, %zmm\v, %zmm\v
	vmovdqu64	%zmm\v, (64 * \v)(%r9)
	vpshufb		%zmm15, %zmm2\v, %zmm2\v
	.elseif \v == (\N + 3) / 4 - 1
	vpxorq		%zmm2\v, %zmm\v, %zmm\v
	vmovdqu8	%\w\()mm\v, (64 * \v)(%r9){%k1}
	vpshufb		%zmm15, %zmm2\v, %zmm2\v
	.endif
	.endr
	.if \N < 16
	testl		$15, %r8d
	jnz		.Lfinal_partial\@
	final_hash	\N, \N, 0, \short
	jmp		.Lfinal_done\@
.Lfinal_partial\@:
	.endif
	final_hash	\N, (\N - 1), 1, \short
.Lfinal_done\@:
.endm

/* The sixteen cases of one kind, at labels pfx1 .. pfx16, each ending with a jump to done. */
.macro final_cases nr, short, pfx, done
	.irp N, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
\pfx\()\N:
	.if (\N - 1) % 4 == 0
	final_case	\nr, \N, x, \short
	.elseif (\N - 1) % 4 == 1
	final_case	\nr, \N, y, \short
	.else
	final_case	\nr, \N, z, \short
	.endif
	jmp		\done
	.endr
.endm

.macro zero_sums
	vpxorq		%zmm9, %zmm9, %zmm9
	vpxorq		%zmm10, %zmm10, %zmm10
	vpxorq		%zmm11, %zmm11, %zmm11
.endm

/* r13 = the frame's powers from slot base - f (f = r8 / 16 complete final blocks). */
.macro power_window base
	movq		%r8, %rax
	andq		$-16, %rax
	leaq		(FRAME_POWERS + 16 * \base)(%rsp), %r13
	subq		%rax, %r13
.endm

/* One body per AES round count nr (10, 12, 14). */
.macro dec_body nr
.Ldbody_\nr:
	body_entry	\nr, 1, .Ldec_exit, .Lroute_\nr, .Lstore_acc_\nr
.Lroute_\nr:
	cmpq		$256, %r8
	jbe		.Lshort_\nr

	/* Groups 0 and 1; the frame takes H^16 .. H^1 after the first, H^48 .. H^17 after the second. */
	movl		$1, %r15d
	movzbl		CTX_COUNTER(%rsi), %r12d
	vbroadcasti32x4	CTX_COUNTER(%rsi), %zmm16
	vpshufb		%zmm15, %zmm16, %zmm16
	vmovdqu64	GCM_INC_BE_1234, %zmm24
	vmovdqu64	GCM_INC_BE_4444, %zmm17
	vmovdqu64	GCM_INC_1234, %zmm26
	vmovdqu64	GCM_INC_4444, %zmm27
	dec_group	\nr, 0, 0, 0
	.irp v, 0, 1, 2, 3
	vmovdqu64	(CTX_POWERS + 64 * \v)(%rsi), %zmm20
	vmovdqa64	%zmm20, (FRAME_POWERS + 512 + 64 * \v)(%rsp)
	.endr
	cmpq		$256, %r8
	jb		.Lmedium_\nr
	dec_group	\nr, 0, 0, 1
	powers_up	8

	/* Batches of 48 blocks: each step decrypts a group and hashes the third staged two steps before. */
.Lloop_\nr:
	cmpq		$768, %r8
	jb		.Ldispatch_\nr
	dec_group	\nr, 1, 0, 2
	dec_group	\nr, 2, 1, 0
	dec_group	\nr, 3, 2, 1
	jmp		.Lloop_\nr

.Ldispatch_\nr:
	cmpq		$512, %r8
	jae		.Ltail32_\nr
	cmpq		$256, %r8
	jae		.Ltail16_\nr
	/* Final blocks after two pending groups: the older one by H^(32+f) .. H^(17+f) here. */
	power_window	16
	.irp v, 0, 1, 2, 3
	vmovdqa64	(FRAME_STAGED + 64 * \v)(%rsp), %zmm28
	vmovdqu64	(64 * \v)(%r13), %zmm14
	.if \v == 0
	vpxorq		%zmm19, %zmm28, %zmm28
	clmul_start	z, 28, 14, 9, 10, 11, 12
	.else
	clmul_add	z, 28, 14, 9, 10, 11, 12, 13
	.endif
	.endr
	addq		$256, %r13
	leaq		(FRAME_STAGED + 256)(%rsp), %rbx
	vpxorq		%zmm25, %zmm25, %zmm25
	xorl		%r14d, %r14d
	jmp		.Lcases_\nr

.Ltail32_\nr:
	/* Two more groups, the 32 pending blocks hashed beside them, their first group after. */
	dec_group	\nr, 1, 0, 2
	dec_group	\nr, 2, 1, 0
	hash_third	2
	sums_to_block	9, 10, 11, 12, 13, 18
	vmovdqa64	%xmm9, %xmm19
	vmovdqa64	%zmm19, %zmm25
	zero_sums
	power_window	32
	leaq		FRAME_STAGED(%rsp), %rbx
	xorl		%r14d, %r14d
	jmp		.Lcases_\nr

.Ltail16_\nr:
	/* One more group, the 32 pending blocks hashed beside and after it, reduced in the case. */
	dec_group	\nr, 1, 0, 2
	hash_third	1
	leaq		(FRAME_POWERS + 512)(%rsp), %r13
	leaq		(FRAME_STAGED + 512)(%rsp), %rbx
	vpxorq		%zmm25, %zmm25, %zmm25
	movl		$1, %r14d
	jmp		.Lcases_\nr

.Lmedium_\nr:
	/* Group 0 pending, 1 to 255 bytes left: powers up to H^32, group 0 hashed in the case. */
	powers_up	4
	vmovdqa64	%zmm19, %zmm25
	zero_sums
	power_window	32
	leaq		FRAME_STAGED(%rsp), %rbx
	xorl		%r14d, %r14d

.Lcases_\nr:
	leal		15(%r8), %eax
	shrl		$4, %eax
	testl		%eax, %eax
	jnz		.Lcount_\nr
	/* No final block: the pending group closes the batch. */
	.irp i, 1, 2, 3, 4
	case_group_step	\i
	.endr
	sums_to_block	9, 10, 11, 12, 13, 18
	vmovdqa64	%xmm9, %xmm19
	jmp		.Lstore_be_\nr
.Lcount_\nr:
	count_tree	.Lfinal_\nr\()_
	final_cases	\nr, 0, .Lfinal_\nr\()_, .Lstore_be_\nr

.Lshort_\nr:
	zero_sums
	leal		15(%r8), %eax
	shrl		$4, %eax
	count_tree	.Lshort_\nr\()_
	final_cases	\nr, 1, .Lshort_\nr\()_, .Lstore_le_\nr

	/* The last counter block used and the accumulator, in the context's forms. */
.Lstore_be_\nr:
	vpshufb		%xmm15, %xmm16, %xmm16
.Lstore_le_\nr:
	vmovdqu64	%xmm16, CTX_COUNTER(%rsi)
.Lstore_acc_\nr:
	store_acc	.Ldec_exit
.endm

gcm_entry qel_lc_gcm_vaes_decrypt
	pushq		%rbp
	movq		%rsp, %rbp
	pushq		%rbx
	pushq		%r12
	pushq		%r13
	pushq		%r14
	pushq		%r15
	subq		$FRAME_SIZE, %rsp
	andq		$-64, %rsp
	xorl		%r15d, %r15d
	movl		KEY_ROUNDS(%rdi), %eax
	cmpl		$9, %eax
	je		.Ldbody_10
	cmpl		$11, %eax
	je		.Ldbody_12
	cmpl		$13, %eax
	je		.Ldbody_14
	jmp		.Ldec_exit
	dec_body	10
	dec_body	12
	dec_body	14
.Ldec_exit:
	/* The key powers do not outlive the call; the staged ciphertext is not secret. */
	testl		%r15d, %r15d
	jz		.Ldec_clear
	vpxorq		%zmm0, %zmm0, %zmm0
	.irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
	vmovdqa64	%zmm0, (FRAME_POWERS + 64 * \i)(%rsp)
	.endr
.Ldec_clear:
	clear_vector_registers
	leaq		-40(%rbp), %rsp
	popq		%r15
	popq		%r14
	popq		%r13
	popq		%r12
	popq		%rbx
	popq		%rbp
	ret
gcm_end qel_lc_gcm_vaes_decrypt

	.section .note.GNU-stack, "", @progbits
