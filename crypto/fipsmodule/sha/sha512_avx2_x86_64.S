/*
 * The SHA-512 block function for x86-64 processors with AVX2, BMI1 and BMI2, written by hand so
 * that every instruction sits where it was put (FIPS 180-4, 6.4).
 *
 * Blocks go in pairs. The message schedule of both runs at once in 256-bit registers: the low
 * 128-bit lane holds two words of the first block, the high lane the same two words of the second.
 * Each pair of words, plus its two round constants, is stored to the wk area on the stack; the
 * rounds of the first block read it from there, and the vector instructions that schedule the
 * words eight pairs ahead are placed between the scalar instructions of its rounds so that the
 * vector and integer units work side by side. The rounds of the second block then read the second
 * half of every pair from the same area, while the first words of the next pair of blocks go into
 * a second area (the two take turns), so that the next first block never waits for its words. A
 * last odd block is loaded into both lanes and its second copy never runs.
 *
 * The rounds: the eight working variables stay in fixed registers and change names from one round
 * to the next through the macro arguments instead of moving. Sigma1 and Sigma0 are three RORX of
 * one value and two XOR; Ch(e, f, g) is (e & f) + (~e & g), whose two halves never share a set bit,
 * the second half one ANDN; Maj(a, b, c) is ((a ^ b) & (b ^ c)) ^ b, with b ^ c the previous
 * round's a ^ b. No branch and no address depends on the message or the state.
 *
 * void qel_lc_sha512_block_avx2_asm(uint64_t state[8], const uint8_t *data, size_t blocks)
 *   state: %rdi, data: %rsi, blocks: %rdx
 */

/* The working variables a..h live in rax, rbx, rcx, rdx, r8-r11 under rotating names. */
#define Y0 %r12
#define Y1 %r13
#define Y2 %r14
/* b ^ c of the round about to run, and where the round leaves its a ^ b: they swap every round. */
#define BC %r15
#define AB %rdi
/* wp: the wk pair the rounds read; kp: the round constants of the pairs being scheduled (and a
 * scratch register between the passes). */
#define WP %rbp
#define KP %rsi

/* ymm0..ymm7 hold W pairs n-8 .. n-1 of the schedule, renamed as the window moves; then the two
 * byte shuffles and four scratch registers. */
#define BSWAP %ymm8
#define ROR8 %ymm9
#define T0 %ymm10
#define T1 %ymm11
#define T2 %ymm12
#define T3 %ymm13

/*
 * Frame: slots, then two wk areas (80 words of each block, in pairs, 32-byte aligned): the rounds
 * of one pair of blocks read one while the first words of the next pair go into the other.
 */
#define SAVED_RSP 0
#define STATE 8
#define DATA 16
#define END 24
#define KP_END 32
#define WP_END 40
#define CUR 48 /* the wk area of the pair being compressed */
#define BOTH 56 /* the sum of the two areas' addresses: one minus the other is the other */
#define WIPE_END 64 /* the end of the areas used so far */
#define WK 128
#define WK_BYTES 1280
#define FRAME (WK + 2 * WK_BYTES)

/*
 * One round on a..h with W + K at \wk; v0..v11 are the vector instructions placed between its
 * scalar ones (possibly empty). Afterwards h holds the new a and d the new e; the caller renames.
 * The chain from e to the new e (Sigma1, Ch, t1, d + t1) comes first, so that its rotations, which
 * share two ports with those of Sigma0, are the older ones when both wait; Sigma0 and Maj follow.
 * This order and the places of the vector instructions were measured (about 5.7 cycles a round
 * against 6.0 with Sigma0 started beside Sigma1).
 */
.macro sha512_round a, b, c, d, e, f, g, h, bc, ab, wk, v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11
	rorxq	$14, \e, Y0
	rorxq	$18, \e, Y1
	andnq	\g, \e, Y2
	\v0
	xorq	Y1, Y0
	rorxq	$41, \e, Y1
	addq	\wk, \h
	\v1
	addq	Y2, \h
	movq	\f, Y2
	\v2
	andq	\e, Y2
	xorq	Y1, Y0
	\v3
	addq	Y2, \h
	addq	Y0, \h
	\v4
	addq	\h, \d
	\v5
	rorxq	$28, \a, Y1
	rorxq	$34, \a, Y2
	\v6
	movq	\a, \ab
	xorq	\b, \ab
	\v7
	xorq	Y2, Y1
	rorxq	$39, \a, Y2
	\v8
	andq	\ab, \bc
	\v9
	xorq	\b, \bc
	\v10
	xorq	Y2, Y1
	addq	\bc, \h
	addq	Y1, \h
	\v11
.endm

/* Two rounds reading the wk pair at \wo(WP), nothing beside them. */
.macro two_rounds a, b, c, d, e, f, g, h, wo
	sha512_round	\a, \b, \c, \d, \e, \f, \g, \h, BC, AB, \wo(WP)
	sha512_round	\h, \a, \b, \c, \d, \e, \f, \g, AB, BC, \wo+8(WP)
.endm

/*
 * Two rounds reading the wk pair at \wo(WP), and beside them the next W pair of both blocks:
 * w[n] = w[n-8] + sigma0(W[t-15..t-14]) + W[t-7..t-6] + sigma1(w[n-1]), where the pairs straddling
 * two registers come from VPALIGNR within each lane. \yn holds w[n-8] and receives w[n]; W + K is
 * stored eight pairs ahead of the ones the rounds read.
 *   sigma0(x) = ror1 x ^ ror8 x ^ x >> 7 (the rotation by eight is a byte shuffle)
 *   sigma1(x) = ror19 x ^ ror61 x ^ x >> 6
 */
.macro two_rounds_schedule a, b, c, d, e, f, g, h, wo, yn, y7, y4, y3, y1, ko
	sha512_round	\a, \b, \c, \d, \e, \f, \g, \h, BC, AB, \wo(WP), \
		"vpalignr $8, \yn, \y7, %ymm10", \
		"vpalignr $8, \y4, \y3, %ymm11", \
		"vpsrlq $6, \y1, %ymm12", \
		"vpaddq %ymm11, \yn, \yn", \
		"vpsrlq $19, \y1, %ymm13", \
		"vpxor %ymm13, %ymm12, %ymm12", \
		"vpsllq $45, \y1, %ymm13", \
		"vpsrlq $61, \y1, %ymm11", \
		"vpxor %ymm13, %ymm11, %ymm11", \
		"vpsllq $3, \y1, %ymm13", \
		"vpxor %ymm13, %ymm12, %ymm12", \
		"vpxor %ymm11, %ymm12, %ymm12"
	sha512_round	\h, \a, \b, \c, \d, \e, \f, \g, AB, BC, \wo+8(WP), \
		"vpsrlq $1, %ymm10, %ymm11", \
		"vpsllq $63, %ymm10, %ymm13", \
		"vpaddq %ymm12, \yn, \yn", \
		"vpxor %ymm13, %ymm11, %ymm11", \
		"vpshufb %ymm9, %ymm10, %ymm13", \
		"vpsrlq $7, %ymm10, %ymm12", \
		"vpxor %ymm13, %ymm11, %ymm11", \
		"vpxor %ymm12, %ymm11, %ymm11", \
		"vpaddq %ymm11, \yn, \yn", \
		"vpaddq \ko(%rsi), \yn, %ymm13", \
		"vmovdqa %ymm13, \wo+256(%rbp)", \
		""
.endm

/* Sixteen rounds from the wk pair at WP; with SCHEDULE, the next eight pairs beside them. */
.macro sixteen_rounds schedule
.if \schedule
	two_rounds_schedule %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, 0, %ymm0, %ymm1, %ymm4, %ymm5, %ymm7, 256
	two_rounds_schedule %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, 32, %ymm1, %ymm2, %ymm5, %ymm6, %ymm0, 288
	two_rounds_schedule %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, 64, %ymm2, %ymm3, %ymm6, %ymm7, %ymm1, 320
	two_rounds_schedule %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, 96, %ymm3, %ymm4, %ymm7, %ymm0, %ymm2, 352
	two_rounds_schedule %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, 128, %ymm4, %ymm5, %ymm0, %ymm1, %ymm3, 384
	two_rounds_schedule %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, 160, %ymm5, %ymm6, %ymm1, %ymm2, %ymm4, 416
	two_rounds_schedule %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, 192, %ymm6, %ymm7, %ymm2, %ymm3, %ymm5, 448
	two_rounds_schedule %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, 224, %ymm7, %ymm0, %ymm3, %ymm4, %ymm6, 480
.else
	two_rounds %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, 0
	two_rounds %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, 32
	two_rounds %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, 64
	two_rounds %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, 96
	two_rounds %rax, %rbx, %rcx, %rdx, %r8, %r9, %r10, %r11, 128
	two_rounds %r10, %r11, %rax, %rbx, %rcx, %rdx, %r8, %r9, 160
	two_rounds %r8, %r9, %r10, %r11, %rax, %rbx, %rcx, %rdx, 192
	two_rounds %rcx, %rdx, %r8, %r9, %r10, %r11, %rax, %rbx, 224
.endif
.endm

/* state += a..h, through Y0; then the data pointer moves on a block and is compared with the end. */
.macro finish_block
	movq	STATE(%rsp), Y0
	addq	0(Y0), %rax
	addq	8(Y0), %rbx
	addq	16(Y0), %rcx
	addq	24(Y0), %rdx
	addq	32(Y0), %r8
	addq	40(Y0), %r9
	addq	48(Y0), %r10
	addq	56(Y0), %r11
	movq	%rax, 0(Y0)
	movq	%rbx, 8(Y0)
	movq	%rcx, 16(Y0)
	movq	%rdx, 24(Y0)
	movq	%r8, 32(Y0)
	movq	%r9, 40(Y0)
	movq	%r10, 48(Y0)
	movq	%r11, 56(Y0)
	movq	DATA(%rsp), %r12
	addq	$128, %r12
	movq	%r12, DATA(%rsp)
	cmpq	END(%rsp), %r12
.endm

/*
 * W pairs 0..7 of the blocks at %r12 and the one after it, or %r12 again when it is the last, into
 * ymm0..ymm7, and W + K into the wk area at %r14. Uses %r13.
 */
.macro load_pairs
	leaq	128(%r12), %r13
	cmpq	END(%rsp), %r13
	cmovaeq	%r12, %r13
.irp i, 0, 1, 2, 3, 4, 5, 6, 7
	vmovdqu	16*\i(%r12), %xmm\i
	vinserti128 $1, 16*\i(%r13), %ymm\i, %ymm\i
	vpshufb	BSWAP, %ymm\i, %ymm\i
	vpaddq	.Lsha512_k_twice+32*\i(%rip), %ymm\i, T0
	vmovdqa	T0, 32*\i(%r14)
.endr
.endm

	.section .rodata
	.p2align 6
/* The round constants, each pair twice over: one 256-bit add serves both blocks. */
.Lsha512_k_twice:
	.quad	0x428a2f98d728ae22, 0x7137449123ef65cd, 0x428a2f98d728ae22, 0x7137449123ef65cd
	.quad	0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc
	.quad	0x3956c25bf348b538, 0x59f111f1b605d019, 0x3956c25bf348b538, 0x59f111f1b605d019
	.quad	0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118
	.quad	0xd807aa98a3030242, 0x12835b0145706fbe, 0xd807aa98a3030242, 0x12835b0145706fbe
	.quad	0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2
	.quad	0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1
	.quad	0x9bdc06a725c71235, 0xc19bf174cf692694, 0x9bdc06a725c71235, 0xc19bf174cf692694
	.quad	0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3
	.quad	0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65
	.quad	0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x2de92c6f592b0275, 0x4a7484aa6ea6e483
	.quad	0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5
	.quad	0x983e5152ee66dfab, 0xa831c66d2db43210, 0x983e5152ee66dfab, 0xa831c66d2db43210
	.quad	0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xb00327c898fb213f, 0xbf597fc7beef0ee4
	.quad	0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0xc6e00bf33da88fc2, 0xd5a79147930aa725
	.quad	0x06ca6351e003826f, 0x142929670a0e6e70, 0x06ca6351e003826f, 0x142929670a0e6e70
	.quad	0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x27b70a8546d22ffc, 0x2e1b21385c26c926
	.quad	0x4d2c6dfc5ac42aed, 0x53380d139d95b3df, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df
	.quad	0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x650a73548baf63de, 0x766a0abb3c77b2a8
	.quad	0x81c2c92e47edaee6, 0x92722c851482353b, 0x81c2c92e47edaee6, 0x92722c851482353b
	.quad	0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xa2bfe8a14cf10364, 0xa81a664bbc423001
	.quad	0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xc24b8b70d0f89791, 0xc76c51a30654be30
	.quad	0xd192e819d6ef5218, 0xd69906245565a910, 0xd192e819d6ef5218, 0xd69906245565a910
	.quad	0xf40e35855771202a, 0x106aa07032bbd1b8, 0xf40e35855771202a, 0x106aa07032bbd1b8
	.quad	0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53
	.quad	0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8
	.quad	0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb
	.quad	0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3
	.quad	0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x748f82ee5defb2fc, 0x78a5636f43172f60
	.quad	0x84c87814a1f0ab72, 0x8cc702081a6439ec, 0x84c87814a1f0ab72, 0x8cc702081a6439ec
	.quad	0x90befffa23631e28, 0xa4506cebde82bde9, 0x90befffa23631e28, 0xa4506cebde82bde9
	.quad	0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xbef9a3f7b2c67915, 0xc67178f2e372532b
	.quad	0xca273eceea26619c, 0xd186b8c721c0c207, 0xca273eceea26619c, 0xd186b8c721c0c207
	.quad	0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178
	.quad	0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x06f067aa72176fba, 0x0a637dc5a2c898a6
	.quad	0x113f9804bef90dae, 0x1b710b35131c471b, 0x113f9804bef90dae, 0x1b710b35131c471b
	.quad	0x28db77f523047d84, 0x32caab7b40c72493, 0x28db77f523047d84, 0x32caab7b40c72493
	.quad	0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c
	.quad	0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a
	.quad	0x5fcb6fab3ad6faec, 0x6c44198c4a475817, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817
/* Byte orders within each 64-bit word: big-endian to native, and a rotation right by eight bits. */
.Lsha512_bswap:
	.byte	7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8
	.byte	7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8
.Lsha512_ror8:
	.byte	1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8
	.byte	1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8

	.text
	.globl	qel_lc_sha512_block_avx2_asm
	.hidden	qel_lc_sha512_block_avx2_asm
	.type	qel_lc_sha512_block_avx2_asm, @function
	.p2align 5
qel_lc_sha512_block_avx2_asm:
	.cfi_startproc
	endbr64
	testq	%rdx, %rdx
	jz	.Lsha512_nothing
.irp reg, rbx, rbp, r12, r13, r14, r15
	pushq	%\reg
	.cfi_adjust_cfa_offset 8
	.cfi_rel_offset %\reg, 0
.endr
	/* A 32-byte aligned frame: the stack pointer before it is kept in its first slot, and the
	 * unwinder finds the frame's start through it (CFA = [rsp + SAVED_RSP] + 56). */
	movq	%rsp, %rax
	subq	$FRAME, %rsp
	andq	$-32, %rsp
	movq	%rax, SAVED_RSP(%rsp)
	.cfi_escape 0x0f, 0x05, 0x77, SAVED_RSP, 0x06, 0x23, 0x38

	movq	%rdi, STATE(%rsp)
	movq	%rsi, DATA(%rsp)
	shlq	$7, %rdx
	addq	%rsi, %rdx
	movq	%rdx, END(%rsp)
	leaq	.Lsha512_k_twice+1024(%rip), %rax
	movq	%rax, KP_END(%rsp)
	leaq	WK(%rsp), %r14
	movq	%r14, CUR(%rsp)
	leaq	WK+WK_BYTES(%rsp), %rax
	movq	%rax, WIPE_END(%rsp)
	addq	%r14, %rax
	movq	%rax, BOTH(%rsp)
	vmovdqa	.Lsha512_bswap(%rip), BSWAP
	vmovdqa	.Lsha512_ror8(%rip), ROR8
	movq	%rsi, %r12
	load_pairs

	movq	0(%rdi), %rax
	movq	8(%rdi), %rbx
	movq	16(%rdi), %rcx
	movq	24(%rdi), %rdx
	movq	32(%rdi), %r8
	movq	40(%rdi), %r9
	movq	48(%rdi), %r10
	movq	56(%rdi), %r11

.Lsha512_pair:
	/* The first block's rounds 0..63 with the schedule of pairs 8..39 beside them. */
	leaq	.Lsha512_k_twice(%rip), KP
	movq	CUR(%rsp), WP
	movq	%rbx, BC
	xorq	%rcx, BC
.Lsha512_first_schedule:
	sixteen_rounds 1
	addq	$256, KP
	addq	$256, WP
	cmpq	KP_END(%rsp), KP
	jb	.Lsha512_first_schedule
	/* Its rounds 64..79. */
	sixteen_rounds 0
	finish_block
	jae	.Lsha512_done

	/*
	 * The next pair's first words into the other area and ymm0..ymm7, which the second block's
	 * rounds leave alone: the first block of that pair then starts on words stored long before.
	 */
	addq	$128, %r12
	cmpq	END(%rsp), %r12
	jae	.Lsha512_second_block
	movq	BOTH(%rsp), %r14
	subq	CUR(%rsp), %r14
	load_pairs
	leaq	WK+2*WK_BYTES(%rsp), KP
	movq	KP, WIPE_END(%rsp)

.Lsha512_second_block:
	/* The second block's 80 rounds from the second half of each pair. */
	movq	CUR(%rsp), WP
	addq	$16, WP
	leaq	WK_BYTES(WP), KP
	movq	KP, WP_END(%rsp)
	movq	%rbx, BC
	xorq	%rcx, BC
.Lsha512_second:
	sixteen_rounds 0
	addq	$256, WP
	cmpq	WP_END(%rsp), WP
	jb	.Lsha512_second
	finish_block
	jae	.Lsha512_done
	movq	BOTH(%rsp), KP
	subq	CUR(%rsp), KP
	movq	KP, CUR(%rsp)
	jmp	.Lsha512_pair

.Lsha512_done:
	/* The message words and their sums with the constants leave neither the stack nor the
	 * vector registers. */
	vpxor	%ymm0, %ymm0, %ymm0
	leaq	WK(%rsp), %rax
.Lsha512_wipe:
	vmovdqa	%ymm0, (%rax)
	addq	$32, %rax
	cmpq	WIPE_END(%rsp), %rax
	jb	.Lsha512_wipe
	vzeroall
	movq	SAVED_RSP(%rsp), %rsp
	.cfi_def_cfa %rsp, 56
.irp reg, r15, r14, r13, r12, rbp, rbx
	popq	%\reg
	.cfi_adjust_cfa_offset -8
	.cfi_restore %\reg
.endr
.Lsha512_nothing:
	ret
	.cfi_endproc
	.size	qel_lc_sha512_block_avx2_asm, .-qel_lc_sha512_block_avx2_asm

	.section .note.GNU-stack,"",@progbits
