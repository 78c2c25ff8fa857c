/*
 * Inverse in the P-521 field, plain residues, one form for every x86-64 processor:
 *
 *   void qel_lc_p521_inv(uint64_t out[9], const uint64_t a[9]);
 *
 * out = a^-1 mod p, canonical; 0 when a = 0 (mod p). Any nine-limb input is accepted; a is read
 * before out is written.
 *
 * Bernstein-Yang divsteps in the half-delta form: 1239 divsteps as 21 blocks of 59, each block's
 * matrix found from the low words of f and g alone (the batch macros of the Curve25519 inverse,
 * which do not depend on the modulus). f and g are signed nine-limb values. Throughout
 * u * a = f * K and v * a = g * K (mod p), up to a common sign: K starts at 2^324 (the start value
 * of v) and gains 2^59 per block, because f and g are divided by 2^59 and u and v are not, so
 * after 21 blocks K = 2^1563 = 2^(3 * 521) = 1 and f = +-1. Only MUL and IMUL are used.
 */

/* Frame, offsets from %rsp: f, g and the new f (nine limbs, limb 8 signed), u, v and the new u
 * (nine limbs below 2^522). INV_D (u), INV_E (v), INV_M, INV_T and INV_S are the names that the
 * batch macros expect. */
#define INV_F 0
#define INV_G 72
#define INV_NF 144
#define INV_D 216
#define INV_E 288
#define INV_NU 360
#define INV_M 432
#define INV_T 464
#define INV_S 496
#define INV_I 504
#define INV_OUTP 512
#define INV_FRAME 520

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "p521_ops.inc"

	.text

/* One column of p521_inv_term: z += (x_j XOR %rdi) * %rcx + %rbx, the high word into %rbx. */
.macro p521_inv_mac xj, z
	movq	\xj(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rbx, %rax
	adcq	$0, %rdx
	addq	%rax, \z
	adcq	$0, %rdx
	movq	%rdx, %rbx
.endm

/*
 * r8..r15, %rbp, %rsi (ten words) += m * x modulo 2^640, for the signed word at slot m and the
 * nine-limb value x at slot x with limb 8 read as signed (u and v, being below 2^522, read the
 * same). A negative m multiplies the complement of x by |m| and adds |m| once at the lowest word,
 * which completes the negation; a top limb with its sign bit set after the complement
 * contributes -|m| at word 9.
 */
.macro p521_inv_term m, x
	movq	\m(%rsp), %rcx
	movq	%rcx, %rdi
	sarq	$63, %rdi
	xorq	%rdi, %rcx
	subq	%rdi, %rcx
	movq	%rcx, %rbx
	andq	%rdi, %rbx
	p521_inv_mac \x, %r8
	p521_inv_mac \x+8, %r9
	p521_inv_mac \x+16, %r10
	p521_inv_mac \x+24, %r11
	p521_inv_mac \x+32, %r12
	p521_inv_mac \x+40, %r13
	p521_inv_mac \x+48, %r14
	p521_inv_mac \x+56, %r15
	p521_inv_mac \x+64, %rbp
	addq	%rbx, %rsi
	movq	\x+64(%rsp), %rax
	xorq	%rdi, %rax
	sarq	$63, %rax
	andq	%rcx, %rax
	subq	%rax, %rsi
.endm

/* r8..r15, %rbp, %rsi = ma * x + mb * y, signed ten words. */
.macro p521_inv_lincomb ma, x, mb, y
	p521_zero %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbp, %rsi
	p521_inv_term \ma, \x
	p521_inv_term \mb, \y
.endm

/* z (nine limbs, limb 8 signed) = the ten words / 2^59, exact, arithmetic. */
.macro p521_inv_shift59 z
	shrdq	$59, %r9, %r8
	shrdq	$59, %r10, %r9
	shrdq	$59, %r11, %r10
	shrdq	$59, %r12, %r11
	shrdq	$59, %r13, %r12
	shrdq	$59, %r14, %r13
	shrdq	$59, %r15, %r14
	shrdq	$59, %rbp, %r15
	shrdq	$59, %rsi, %rbp
	p521_store \z, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbp
.endm

/*
 * r8..r15, %rbp = the signed ten words w less q * p, for q = floor(w / 2^521), less 1 more when
 * w < 0: the low 521 bits of w, 2^521 when w < 0, and q added across the limbs. The result is
 * congruent to w, non-negative and below 2^522.
 */
.macro p521_inv_fold
	movq	%rbp, %rax
	shrdq	$9, %rsi, %rax
	sarq	$63, %rsi
	addq	%rsi, %rax
	andl	$0x1ff, %ebp
	andl	$0x200, %esi
	orq	%rsi, %rbp
	movq	%rax, %rdx
	sarq	$63, %rdx
	addq	%rax, %r8
	adcq	%rdx, %r9
	adcq	%rdx, %r10
	adcq	%rdx, %r11
	adcq	%rdx, %r12
	adcq	%rdx, %r13
	adcq	%rdx, %r14
	adcq	%rdx, %r15
	adcq	%rdx, %rbp
.endm

.set ADX, 0

	kernel_entry qel_lc_p521_inv
	kernel_prologue INV_FRAME
	movq	%rdi, INV_OUTP(%rsp)

	/* g = a mod p, with a clear sign bit */
	p521_load_mem %rsi, P521_REGS
	p521_reduce_regs P521_REGS
	p521_store INV_G, P521_REGS
	/* f = p; u = 0; v = 2^324; s = 2 delta = 1 */
	xorl	%eax, %eax
	movq	$-1, %rcx
	.set .Linv_w, 0
	.rept 8
	movq	%rcx, INV_F+.Linv_w(%rsp)
	movq	%rax, INV_D+.Linv_w(%rsp)
	movq	%rax, INV_E+.Linv_w(%rsp)
	.set .Linv_w, .Linv_w+8
	.endr
	movq	$0x1ff, INV_F+64(%rsp)
	movq	%rax, INV_D+64(%rsp)
	movq	%rax, INV_E+64(%rsp)
	movq	$0x10, INV_E+40(%rsp)
	movq	$1, INV_S(%rsp)
	movq	$20, INV_I(%rsp)

.Lp521_inv_loop:
	inv_matrix
	/* (f, g) <- M (f, g) / 2^59 and (u, v) <- M (u, v) folded, each from the old values */
	p521_inv_lincomb INV_M, INV_F, INV_M+8, INV_G
	p521_inv_shift59 INV_NF
	p521_inv_lincomb INV_M+16, INV_F, INV_M+24, INV_G
	p521_inv_shift59 INV_G
	p521_copy INV_F, INV_NF
	p521_inv_lincomb INV_M, INV_D, INV_M+8, INV_E
	p521_inv_fold
	p521_store INV_NU, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbp
	p521_inv_lincomb INV_M+16, INV_D, INV_M+24, INV_E
	p521_inv_fold
	p521_store INV_E, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbp
	p521_copy INV_D, INV_NU
	decq	INV_I(%rsp)
	jnz	.Lp521_inv_loop

	/* Last block: m00 f + m01 g = sigma 2^59 with f = +-1 after it; its sign, from the low
	 * words, is folded into m00 and m01, so the result is sigma * u. */
	inv_matrix
	movq	INV_M(%rsp), %rax
	imulq	INV_F(%rsp), %rax
	movq	INV_M+8(%rsp), %rdx
	imulq	INV_G(%rsp), %rdx
	addq	%rdx, %rax
	sarq	$63, %rax
	inv_negate_if INV_M
	inv_negate_if INV_M+8
	p521_inv_lincomb INV_M, INV_D, INV_M+8, INV_E
	p521_inv_fold
	movq	%rbp, %rbx
	p521_reduce_regs P521_REGS
	movq	INV_OUTP(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	movq	%r12, 32(%rdi)
	movq	%r13, 40(%rdi)
	movq	%r14, 48(%rdi)
	movq	%r15, 56(%rdi)
	movq	%rbx, 64(%rdi)
	kernel_epilogue INV_FRAME
	kernel_end qel_lc_p521_inv

	.section .note.GNU-stack, "", @progbits
