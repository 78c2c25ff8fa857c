/*
 * Inverse in the P-256 field, Montgomery form in and out, one form for every x86-64 processor:
 *
 *   void qel_lc_p256_montinv(uint64_t out[4], const uint64_t in[4]);
 *
 * out = 2^512 * in^-1 mod p (the Montgomery form of a^-1 when in is that of a), canonical; 0 when
 * in = 0 (mod p). Any 256-bit input is accepted; in is read before out is written.
 *
 * Bernstein-Yang divsteps in the half-delta form: 590 divsteps as 10 iterations of 59, each
 * iteration's matrix found from the low words of f and g alone (the batch macros of the Curve25519
 * inverse, which do not depend on the modulus). f and g are signed five-word values here, since p
 * is close to 2^256. Throughout d * x = f * 2^j and e * x = g * 2^j (mod p): j starts at 562 (e
 * starts at 2^562 mod p), and each iteration divides d and e by 2^64 but f and g by only 2^59, so
 * after ten iterations j = 512 and f = +-1. Only MUL and IMUL are used.
 */

/* Frame, offsets from %rsp. */
#define INV_F 0
#define INV_G 40
#define INV_NF 80
#define INV_D 120
#define INV_E 152
#define INV_M 184
#define INV_T 216
#define INV_S 248
#define INV_I 256
#define INV_OUTP 264
#define INV_FRAME 272

#include "p256_ops.inc"

	.text

/* z0..z4 = m * x for the signed five-word x at slot x (a sign word of 0 or all ones), formed as
 * |m| * (x XOR s) + (|m| AND s) with s the sign mask of m; the sign word adds
 * -(|m| AND (x4 XOR s)) to z4. */
.macro p256_inv_term m, x, z0, z1, z2, z3, z4
	movq	\m(%rsp), %rcx
	movq	%rcx, %rdi
	sarq	$63, %rdi
	xorq	%rdi, %rcx
	subq	%rdi, %rcx
	movq	%rcx, %rsi
	andq	%rdi, %rsi
	movq	\x(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rsi, %rax
	adcq	$0, %rdx
	movq	%rax, \z0
	movq	%rdx, \z1
	movq	\x+8(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rax, \z1
	adcq	$0, %rdx
	movq	%rdx, \z2
	movq	\x+16(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rax, \z2
	adcq	$0, %rdx
	movq	%rdx, \z3
	movq	\x+24(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rax, \z3
	adcq	$0, %rdx
	movq	%rdx, \z4
	movq	\x+32(%rsp), %rsi
	xorq	%rdi, %rsi
	andq	%rcx, %rsi
	subq	%rsi, \z4
.endm

/* r8..r12 = ma * x + mb * y for signed five-word x and y. */
.macro p256_inv_lincomb5 ma, x, mb, y
	p256_inv_term \ma, \x, %r8, %r9, %r10, %r11, %r12
	p256_inv_term \mb, \y, %r13, %r14, %r15, %rbx, %rbp
	addq	%r13, %r8
	adcq	%r14, %r9
	adcq	%r15, %r10
	adcq	%rbx, %r11
	adcq	%rbp, %r12
.endm

/* z (five words) = r8..r12 / 2^59, exact, arithmetic. */
.macro p256_inv_shift59 z
	shrdq	$59, %r9, %r8
	shrdq	$59, %r10, %r9
	shrdq	$59, %r11, %r10
	shrdq	$59, %r12, %r11
	sarq	$59, %r12
	p256_store \z, %r8, %r9, %r10, %r11
	movq	%r12, \z+32(%rsp)
.endm

/* r9..r12 = V * 2^-64 mod p, below 2^256 (not always canonical), for the signed five-word
 * V = r8..r12 with |V| <= 2^59 (2^256 - 1). W = V + 2^61 p is positive; with q its low word,
 * W + q p is a multiple of 2^64 (p = -1 mod 2^64), and dividing it is adding q * 2^32 and
 * q * 0xffffffff00000001 two words up to the upper four words of W. A carry out of those is taken
 * back by subtracting p modulo 2^256. */
.macro p256_inv_reduce
	movabsq	$0xe000000000000000, %rax
	addq	%rax, %r8
	adcq	$-1, %r9
	adcq	$0x1fffffff, %r10
	movabsq	$0x2000000000000000, %rax
	adcq	%rax, %r11
	movabsq	$0x1fffffffe0000000, %rax
	adcq	%rax, %r12
	movabsq	$P256_P3, %rax
	mulq	%r8
	movq	%r8, %rcx
	shlq	$32, %rcx
	movq	%r8, %rbx
	shrq	$32, %rbx
	addq	%rcx, %r9
	adcq	%rbx, %r10
	adcq	%rax, %r11
	adcq	%rdx, %r12
	sbbq	%rax, %rax
	movl	$0xffffffff, %ecx
	movabsq	$P256_P3, %rdx
	andq	%rax, %rcx
	andq	%rax, %rdx
	subq	%rax, %r9
	sbbq	%rcx, %r10
	sbbq	$0, %r11
	sbbq	%rdx, %r12
.endm

/* r8..r11 = the four words at slot a, less p when that is at least p (a + c carries out of
 * 2^256); canonical for any 256-bit value. */
.macro p256_inv_canonical a
	p256_load \a, %r8, %r9, %r10, %r11
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	movabsq	$P256_C1, %rsi
	movl	$0xfffffffe, %edi
	addq	$1, %rax
	adcq	%rsi, %rbx
	adcq	$-1, %rcx
	adcq	%rdi, %rdx
	cmovcq	%rax, %r8
	cmovcq	%rbx, %r9
	cmovcq	%rcx, %r10
	cmovcq	%rdx, %r11
.endm

	.globl	qel_lc_p256_montinv
	.hidden	qel_lc_p256_montinv
	.type	qel_lc_p256_montinv, @function
	.p2align 5
qel_lc_p256_montinv:
	.cfi_startproc
	endbr64
	p256_push_callee_saved
	subq	$INV_FRAME, %rsp
	.cfi_adjust_cfa_offset INV_FRAME

	movq	%rdi, INV_OUTP(%rsp)
	p256_copy_in INV_T, %rsi, 4
	/* g = in mod p (in - p when in >= p), with a zero sign word */
	p256_inv_canonical INV_T
	p256_store INV_G, %r8, %r9, %r10, %r11
	xorl	%eax, %eax
	movq	%rax, INV_G+32(%rsp)
	/* f = p; d = 0; e = 2^562 mod p; s = 2 delta = 1 */
	movq	$-1, INV_F(%rsp)
	movl	$0xffffffff, %ecx
	movq	%rcx, INV_F+8(%rsp)
	movq	%rax, INV_F+16(%rsp)
	movabsq	$P256_P3, %rcx
	movq	%rcx, INV_F+24(%rsp)
	movq	%rax, INV_F+32(%rsp)
	movq	%rax, INV_D(%rsp)
	movq	%rax, INV_D+8(%rsp)
	movq	%rax, INV_D+16(%rsp)
	movq	%rax, INV_D+24(%rsp)
	movabsq	$0x000c000000140000, %rax
	movq	%rax, INV_E(%rsp)
	movabsq	$0xffe8000000000000, %rax
	movq	%rax, INV_E+8(%rsp)
	movabsq	$0xfffbffffffefffff, %rax
	movq	%rax, INV_E+16(%rsp)
	movabsq	$0x000bffffffebffff, %rax
	movq	%rax, INV_E+24(%rsp)
	movq	$1, INV_S(%rsp)
	movq	$9, INV_I(%rsp)

.Lp256_inv_loop:
	inv_matrix
	/* (f, g) <- M (f, g) / 2^59 and (d, e) <- M (d, e) / 2^64, each from the old values */
	p256_inv_lincomb5 INV_M, INV_F, INV_M+8, INV_G
	p256_inv_shift59 INV_NF
	p256_inv_lincomb5 INV_M+16, INV_F, INV_M+24, INV_G
	p256_inv_shift59 INV_G
	.set .Lp256_w, 0
	.rept 5
	movq	INV_NF+.Lp256_w(%rsp), %rax
	movq	%rax, INV_F+.Lp256_w(%rsp)
	.set .Lp256_w, .Lp256_w+8
	.endr
	inv_lincomb INV_M, INV_D, INV_M+8, INV_E, 0
	p256_inv_reduce
	p256_store INV_NF, %r9, %r10, %r11, %r12
	inv_lincomb INV_M+16, INV_D, INV_M+24, INV_E, 0
	p256_inv_reduce
	p256_store INV_E, %r9, %r10, %r11, %r12
	fe_copy4 INV_D, INV_NF
	decq	INV_I(%rsp)
	jnz	.Lp256_inv_loop

	/* Last iteration: m00 f + m01 g = sigma 2^59; its sign, from the low words, is folded into
	 * m00 and m01, so the result is sigma * d. */
	inv_matrix
	movq	INV_M(%rsp), %rax
	imulq	INV_F(%rsp), %rax
	movq	INV_M+8(%rsp), %rdx
	imulq	INV_G(%rsp), %rdx
	addq	%rdx, %rax
	sarq	$63, %rax
	inv_negate_if INV_M
	inv_negate_if INV_M+8
	inv_lincomb INV_M, INV_D, INV_M+8, INV_E, 0
	p256_inv_reduce
	p256_store INV_D, %r9, %r10, %r11, %r12
	p256_inv_canonical INV_D
	movq	INV_OUTP(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)

	/* The frame holds values derived from the input: clear it. */
	xorl	%eax, %eax
	movl	$INV_FRAME/8, %ecx
.Lp256_inv_wipe:
	movq	%rax, -8(%rsp,%rcx,8)
	decl	%ecx
	jnz	.Lp256_inv_wipe

	addq	$INV_FRAME, %rsp
	.cfi_adjust_cfa_offset -INV_FRAME
	p256_pop_callee_saved_ret
	.cfi_endproc
	.size	qel_lc_p256_montinv, .-qel_lc_p256_montinv

	.section .note.GNU-stack, "", @progbits
