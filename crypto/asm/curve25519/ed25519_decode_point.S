/*
 * Decoding of edwards25519 points (RFC 8032 section 5.1.3), in two members:
 *
 *   uint64_t qel_lc_ed25519_decode_point_adx(uint64_t out[8], const uint8_t in[32]);
 *   uint64_t qel_lc_ed25519_decode_point_plain(uint64_t out[8], const uint8_t in[32]);
 *
 * Returns 0 and the canonical affine point (x in limbs 0-3, y in limbs 4-7) when the encoding is
 * valid; returns 1 when y >= p, when (y^2 - 1) / (d y^2 + 1) is not a square, or when x = 0 and
 * the sign bit is set. out is written in every case (on failure with y as read and an x without
 * meaning), once, at the end, so it may be the same buffer as in.
 *
 * The root comes from a single exponent: with w = u v, u = y^2 - 1 and v = d y^2 + 1,
 * z = w^((p-5)/8) and t = w^((p-1)/4), r = u z satisfies v r^2 = u t, and t is 0 or a fourth root
 * of unity: t = 1 makes r a root, t = -1 makes r sqrt(-1) one, t = +-sqrt(-1) means no root. Every
 * multiplication gives a canonical result, so the tests on t and x compare exact limbs.
 *
 * The same work is done for every encoding: the failure conditions, the choice of root, its
 * negation and the zero test of x are masks and conditional moves; the only branch is the loop of
 * the repeated squaring, whose count is fixed at each call.
 */

/* Main frame */
#define Y 0
#define Y2 32
#define U 64
#define V 96
#define W 128
#define CA 160
#define CB 192
#define CC 224
#define CE 256
#define CF 288
#define CG 320
#define CH 352
#define CI 384
#define CJ 416
#define CK 448
#define CZ 480
#define CT 512
#define R 544
#define R2 576
#define TMP 608
#define CONST 640
#define FLAG 672
#define SIGN 680
#define OUTP 688
#define FRAME 696

/* Frame of the two private field subroutines (below their return address) */
#define MA 0
#define MB 32
#define MZ 64
#define MOUT 96
#define MCNT 104
#define MFRAME 112

#include "kernel_frame.inc"
#include "fe25519_ops.inc"

	.text

/* r8..r15 as the ADX product of fe_mul_exact, with %rbp = the high word of a3 * b3 before the
 * carries of the lower columns reach it. */
.macro fe_mul_exact_keep_top a, b
	movq	\b(%rsp), %rdx
	mulxq	\a(%rsp), %r8, %r9
	mulxq	\a+8(%rsp), %rax, %r10
	addq	%rax, %r9
	mulxq	\a+16(%rsp), %rax, %r11
	adcq	%rax, %r10
	mulxq	\a+24(%rsp), %rax, %r12
	adcq	%rax, %r11
	adcq	$0, %r12
	fe_mulx_row \a, \b+8, %r9, %r10, %r11, %r12, %r13
	fe_mulx_row \a, \b+16, %r10, %r11, %r12, %r13, %r14
	movq	\b+24(%rsp), %rdx
	xorl	%ecx, %ecx
	mulxq	\a(%rsp), %rax, %rbx
	adcxq	%rax, %r11
	adoxq	%rbx, %r12
	mulxq	\a+8(%rsp), %rax, %rbx
	adcxq	%rax, %r12
	adoxq	%rbx, %r13
	mulxq	\a+16(%rsp), %rax, %rbx
	adcxq	%rax, %r13
	adoxq	%rbx, %r14
	mulxq	\a+24(%rsp), %rax, %r15
	movq	%r15, %rbp
	adcxq	%rax, %r14
	adoxq	%rcx, %r15
	adcxq	%rcx, %r15
.endm

/*
 * z = a * b mod p, canonical, for any a, b below 2^256: fe_mul_canonical in the plain member. The
 * ADX member estimates the quotient early instead: with l3 = limb 3 of the product and h the high
 * word of a3 * b3 alone, q = floor((38 h + l3) / 2^63) is floor((L + 38 H) / p) or one less, so
 * R = (L + 38 H) - (q + 1) p lies in [-p, p). 19 (q + 1) is added while L + 38 H is formed
 * modulo 2^256; R is negative exactly when bit 255 of that sum differs from the parity of q + 1,
 * and then R + p is the sum's low 255 bits minus 19.
 */
.macro decode_mul_canonical z, a, b
.if ADX
	fe_mul_exact_keep_top \a, \b
	movl	$38, %edx
	mulxq	%rbp, %rax, %rbx
	addq	%r11, %rax
	adcq	$0, %rbx
	shldq	$1, %rax, %rbx			/* q */
	leaq	1(%rbx), %rsi			/* q + 1 */
	imulq	$19, %rsi, %rdi
	xorl	%ecx, %ecx
	mulxq	%r12, %rax, %rbx
	adcxq	%rax, %r8
	adoxq	%rbx, %r9
	mulxq	%r13, %rax, %rbx
	adcxq	%rax, %r9
	adoxq	%rbx, %r10
	mulxq	%r14, %rax, %rbx
	adcxq	%rax, %r10
	adoxq	%rbx, %r11
	mulxq	%r15, %rax, %rbx
	adcxq	%rax, %r11
	addq	%rdi, %r8
	adcq	$0, %r9
	adcq	$0, %r10
	adcq	$0, %r11
	movq	%r11, %rax
	shrq	$63, %rax
	xorq	%rsi, %rax
	andl	$1, %eax			/* R < 0 */
	imulq	$19, %rax, %rax
	subq	%rax, %r8
	sbbq	$0, %r9
	sbbq	$0, %r10
	sbbq	$0, %r11
	btrq	$63, %r11
	fe_store4 \z
.else
	fe_mul_canonical \z, \a, \b
.endif
.endm

/* Private subroutines, the System V way but clobbering every register:
 *   fe25519_mul_canonical (out = %rdi, a = %rsi, b = %rdx): out = a b mod p, canonical;
 *   fe25519_sqr_times (out = %rdi, a = %rsi, n = %rdx >= 1): out = a^(2^n) mod p, canonical.
 * Inputs are copied into the subroutine's frame first, so out may be an input. */
.macro decode_subroutines name
	.p2align 4
.L\name\()_fe25519_mul_canonical:
	.cfi_startproc
	subq	$MFRAME, %rsp
	.cfi_adjust_cfa_offset MFRAME
	movq	%rdi, MOUT(%rsp)
	copy_in	MA, %rsi, 4
	copy_in	MB, %rdx, 4
	decode_mul_canonical MZ, MA, MB
	movq	MOUT(%rsp), %rdi
	fe_store_mem MZ, 0
	addq	$MFRAME, %rsp
	.cfi_adjust_cfa_offset -MFRAME
	ret
	.cfi_endproc

	.p2align 4
.L\name\()_fe25519_sqr_times:
	.cfi_startproc
	subq	$MFRAME, %rsp
	.cfi_adjust_cfa_offset MFRAME
	movq	%rdi, MOUT(%rsp)
	movq	%rdx, MCNT(%rsp)
	copy_in	MA, %rsi, 4
.L\name\()_sqr_loop:
	fe_sqr	MA, MA
	decq	MCNT(%rsp)
	jnz	.L\name\()_sqr_loop
	/* the value is at most 2^255 + 1462: it is p or more exactly when value + 19 has bit 255
	 * set, and then that sum without bit 255 is value - p */
	fe_load4 MA
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	addq	$19, %rax
	adcq	$0, %rbx
	adcq	$0, %rcx
	adcq	$0, %rdx
	btrq	$63, %rdx
	cmovcq	%rax, %r8
	cmovcq	%rbx, %r9
	cmovcq	%rcx, %r10
	cmovcq	%rdx, %r11
	movq	MOUT(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	addq	$MFRAME, %rsp
	.cfi_adjust_cfa_offset -MFRAME
	ret
	.cfi_endproc
.endm

/* Calls of the subroutines on main-frame slots. */
.macro dmul name, z, a, b
	leaq	\z(%rsp), %rdi
	leaq	\a(%rsp), %rsi
	leaq	\b(%rsp), %rdx
	call	.L\name\()_fe25519_mul_canonical
.endm

.macro dsqr name, z, a, n
	leaq	\z(%rsp), %rdi
	leaq	\a(%rsp), %rsi
	movl	$\n, %edx
	call	.L\name\()_fe25519_sqr_times
.endm

/* z = sq n (a) * b */
.macro dchain name, z, a, n, b
	dsqr	\name, TMP, \a, \n
	dmul	\name, \z, TMP, \b
.endm

.macro set_const slot, l0, l1, l2, l3
	movabsq	$\l0, %rax
	movq	%rax, \slot(%rsp)
	movabsq	$\l1, %rax
	movq	%rax, \slot+8(%rsp)
	movabsq	$\l2, %rax
	movq	%rax, \slot+16(%rsp)
	movabsq	$\l3, %rax
	movq	%rax, \slot+24(%rsp)
.endm

.macro ed25519_decode_point name
	decode_subroutines \name

	kernel_entry \name
	kernel_prologue FRAME
	movq	%rdi, OUTP(%rsp)

	/* s = bit 255; y = the rest, unreduced; failure when y >= p, that is when y + 19 has
	 * bit 255 set */
	load4_mem %rsi
	movq	%r11, %rax
	shrq	$63, %rax
	movq	%rax, SIGN(%rsp)
	btrq	$63, %r11
	fe_store4 Y
	addq	$19, %r8
	adcq	$0, %r9
	adcq	$0, %r10
	adcq	$0, %r11
	shrq	$63, %r11
	movq	%r11, FLAG(%rsp)

	dsqr	\name, Y2, Y, 1
	/* u = y^2 - 1 + p = y^2 - 20 + 2^255 */
	fe_load4 Y2
	subq	$20, %r8
	sbbq	$0, %r9
	sbbq	$0, %r10
	sbbq	$0, %r11
	btcq	$63, %r11
	fe_store4 U
	/* v = d y^2 + 1, at most p - 1 since d y^2 = -1 has no solution */
	set_const CONST, 0x75eb4dca135978a3, 0x00700a4d4141d8ab, 0x8cc740797779e898, 0x52036cee2b6ffe73
	dmul	\name, V, CONST, Y2
	fe_load4 V
	addq	$1, %r8
	adcq	$0, %r9
	adcq	$0, %r10
	adcq	$0, %r11
	fe_store4 V
	dmul	\name, W, U, V

	/* z = w^((p-5)/8) = w^(2^252 - 3), t = w^((p-1)/4) */
	dchain	\name, CA, W, 1, W		/* 3 */
	dchain	\name, CB, CA, 2, CA		/* 15 */
	dchain	\name, CC, CB, 1, W		/* 2^5 - 1 */
	dchain	\name, CE, CC, 5, CC		/* 2^10 - 1 */
	dchain	\name, CF, CE, 10, CE		/* 2^20 - 1 */
	dchain	\name, CG, CF, 5, CC		/* 2^25 - 1 */
	dchain	\name, CH, CG, 25, CG		/* 2^50 - 1 */
	dchain	\name, CI, CH, 50, CH		/* 2^100 - 1 */
	dchain	\name, CJ, CI, 25, CG		/* 2^125 - 1 */
	dchain	\name, CK, CJ, 125, CJ		/* 2^250 - 1 */
	dchain	\name, CZ, CK, 2, W		/* 2^252 - 3 */
	dchain	\name, CT, CZ, 1, W		/* 2^253 - 5 */

	/* r = u z and r' = r sqrt(-1) */
	dmul	\name, R, U, CZ
	set_const CONST, 0xc4ee1b274a0ea0b0, 0x2f431806ad2fe478, 0x2b4d00993dfbd7a7, 0x2b8324804fc1df0b
	dmul	\name, R2, R, CONST

	/* t in {0, 1}: x = r, else x = r'. Failure unless t is 0, 1 or p - 1. */
	fe_load4 CT
	movq	%r8, %rax
	andq	$-2, %rax
	orq	%r9, %rax
	orq	%r10, %rax
	orq	%r11, %rax			/* zero when t is 0 or 1 */
	movq	%r8, %rbx
	xorq	$-20, %rbx			/* p - 1 = ...ffec */
	movq	%r9, %rcx
	notq	%rcx
	orq	%rcx, %rbx
	movq	%r10, %rcx
	notq	%rcx
	orq	%rcx, %rbx
	movabsq	$0x7fffffffffffffff, %rcx
	xorq	%r11, %rcx
	orq	%rcx, %rbx			/* zero when t is p - 1 */
	xorl	%edx, %edx
	testq	%rax, %rax
	setnz	%dl
	xorl	%ecx, %ecx
	testq	%rbx, %rbx
	setnz	%cl
	andq	%rcx, %rdx			/* t not in {0, 1, p - 1} */
	orq	%rdx, FLAG(%rsp)
	testq	%rax, %rax
	fe_cmovz R, R, R2

	/* sign: x = 0 with s = 1 fails; otherwise x <- p - x when its low bit differs from s */
	fe_load4 R
	movq	%r8, %rax
	orq	%r9, %rax
	orq	%r10, %rax
	orq	%r11, %rax
	xorl	%ebx, %ebx
	testq	%rax, %rax
	setz	%bl				/* x = 0 */
	movq	SIGN(%rsp), %rcx
	movq	%rcx, %rdx
	andq	%rbx, %rdx
	orq	%rdx, FLAG(%rsp)
	movq	%r8, %rdx
	andl	$1, %edx
	xorq	%rcx, %rdx			/* parity differs from s */
	xorq	$1, %rbx
	andq	%rbx, %rdx			/* ... and x is not 0 */
	movq	$-19, %r12
	movq	$-1, %r13
	movq	$-1, %r14
	movabsq	$0x7fffffffffffffff, %r15
	subq	%r8, %r12
	sbbq	%r9, %r13
	sbbq	%r10, %r14
	sbbq	%r11, %r15
	testq	%rdx, %rdx
	cmovnzq	%r12, %r8
	cmovnzq	%r13, %r9
	cmovnzq	%r14, %r10
	cmovnzq	%r15, %r11

	fe_store4 R
	movq	OUTP(%rsp), %rdi
	fe_store_mem R, 0
	fe_store_mem Y, 32
	movq	FLAG(%rsp), %rax
	kernel_epilogue FRAME
	kernel_end \name
.endm

.set ADX, 1
	ed25519_decode_point qel_lc_ed25519_decode_point_adx
.set ADX, 0
	ed25519_decode_point qel_lc_ed25519_decode_point_plain

	.section .note.GNU-stack, "", @progbits
