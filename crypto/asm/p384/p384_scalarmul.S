/*
 * Variable-point scalar multiplication on P-384, in two members:
 *
 *   void qel_lc_p384_scalarmul_adx(uint64_t out[18], const uint64_t k[6], const uint64_t p[18]);
 *   void qel_lc_p384_scalarmul_plain(uint64_t out[18], const uint64_t k[6], const uint64_t p[18]);
 *
 * out = [k mod n]P as a Jacobian point in Montgomery form with canonical coordinates; the all-zero
 * triple when k = 0 (mod n) or P is at infinity (Z = 0). P is assumed canonical and on the curve.
 * Both inputs are read before out is written, so out may be either of them.
 *
 * Signed five-bit windows over a table of 1P..16P: k' = k mod n plus 16 in each of the 76 low
 * windows gives an unsigned top digit in [0, 16] and 76 digits w - 16 in [-16, 15]. Every partial
 * sum of the digits stays in [0, n), so no addition meets two equal finite points. Constant time:
 * the loop position is the only branch; every choice is a mask or a conditional move, and each
 * table lookup reads all sixteen entries.
 */

#include "../curve25519/kernel_frame.inc"
#include "p384_ops.inc"

/* Frame, offsets from %rsp. */
#define SM_K 0
#define SM_W 48
#define SM_TABLE 96
#define SM_ACC 2400
#define SM_ADD 2544
#define SM_OUTP 2688
#define SM_POS 2696
#define SM_FRAME 2704

/* the group order n (words 3 to 5 are all ones) */
#define P384_N0 0xecec196accc52973
#define P384_N1 0x581a0db248b0a77a
#define P384_N2 0xc7634d81f4372ddf

/* entry i (1 <= i <= 16) of the table */
#define SM_ENTRY(i) (SM_TABLE+144*((i)-1))

	.text

/* dst (18 limbs) = entry %rsi of the table, the all-zero triple for 0. Every entry is read in
 * full: X and Z in one pass, Y in a second. */
.macro sm_select dst
	p384_zero %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rax, %rbx, %rcx, %rdx
	.set .Lsm_j, 1
	.rept 16
	cmpq	$.Lsm_j, %rsi
	sm_pick 0, %r8, %r9, %r10, %r11, %r12, %r13
	sm_pick 96, %r14, %r15, %rax, %rbx, %rcx, %rdx
	.set .Lsm_j, .Lsm_j+1
	.endr
	p384_store \dst, %r8, %r9, %r10, %r11, %r12, %r13
	p384_store \dst+96, %r14, %r15, %rax, %rbx, %rcx, %rdx
	p384_zero %r8, %r9, %r10, %r11, %r12, %r13
	.set .Lsm_j, 1
	.rept 16
	cmpq	$.Lsm_j, %rsi
	sm_pick 48, %r8, %r9, %r10, %r11, %r12, %r13
	.set .Lsm_j, .Lsm_j+1
	.endr
	p384_store \dst+48, %r8, %r9, %r10, %r11, %r12, %r13
.endm

/* r8..r13 <<= k, the top bits leaving. */
.macro sm_shift_left k
	shldq	$\k, %r12, %r13
	shldq	$\k, %r11, %r12
	shldq	$\k, %r10, %r11
	shldq	$\k, %r9, %r10
	shldq	$\k, %r8, %r9
	shlq	$\k, %r8
.endm

/* On equal flags, r0..r5 = the coordinate at offset off of table entry .Lsm_j. */
.macro sm_pick off, r0, r1, r2, r3, r4, r5
	cmoveq	SM_ENTRY(.Lsm_j)+\off(%rsp), \r0
	cmoveq	SM_ENTRY(.Lsm_j)+\off+8(%rsp), \r1
	cmoveq	SM_ENTRY(.Lsm_j)+\off+16(%rsp), \r2
	cmoveq	SM_ENTRY(.Lsm_j)+\off+24(%rsp), \r3
	cmoveq	SM_ENTRY(.Lsm_j)+\off+32(%rsp), \r4
	cmoveq	SM_ENTRY(.Lsm_j)+\off+40(%rsp), \r5
.endm

/* Y of the point at slot pt becomes p - Y when %rax is all ones and Y is nonzero; a zero Y (the
 * all-zero triple) stays zero rather than becoming p. */
.macro sm_cond_negate_y pt
	p384_nonzero_mask %rbx, \pt+48
	andq	%rbx, %rax
	movl	$0xffffffff, %r8d
	movabsq	$P384_P1, %r9
	movq	$-2, %r10
	movq	$-1, %r11
	movq	$-1, %r12
	movq	$-1, %r13
	subq	\pt+48(%rsp), %r8
	sbbq	\pt+56(%rsp), %r9
	sbbq	\pt+64(%rsp), %r10
	sbbq	\pt+72(%rsp), %r11
	sbbq	\pt+80(%rsp), %r12
	sbbq	\pt+88(%rsp), %r13
	testq	%rax, %rax
	cmovzq	\pt+48(%rsp), %r8
	cmovzq	\pt+56(%rsp), %r9
	cmovzq	\pt+64(%rsp), %r10
	cmovzq	\pt+72(%rsp), %r11
	cmovzq	\pt+80(%rsp), %r12
	cmovzq	\pt+88(%rsp), %r13
	p384_store \pt+48, %r8, %r9, %r10, %r11, %r12, %r13
.endm

.macro p384_scalarmul name
	kernel_entry \name
	kernel_prologue SM_FRAME

	/* Read both inputs before anything is written: out may alias either. */
	movq	%rdi, SM_OUTP(%rsp)
	copy_in SM_ENTRY(1), %rdx, 18

	/* k' = k mod n: k - n unless that borrows (2^384 < 2n) */
	movq	(%rsi), %r8
	movq	8(%rsi), %r9
	movq	16(%rsi), %r10
	movq	24(%rsi), %r11
	movq	32(%rsi), %r12
	movq	40(%rsi), %r13
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	movq	%r12, %rsi
	movq	%r13, %rdi
	movabsq	$P384_N0, %r14
	subq	%r14, %r8
	movabsq	$P384_N1, %r14
	sbbq	%r14, %r9
	movabsq	$P384_N2, %r14
	sbbq	%r14, %r10
	sbbq	$-1, %r11
	sbbq	$-1, %r12
	sbbq	$-1, %r13
	cmovcq	%rax, %r8
	cmovcq	%rbx, %r9
	cmovcq	%rcx, %r10
	cmovcq	%rdx, %r11
	cmovcq	%rsi, %r12
	cmovcq	%rdi, %r13
	p384_store SM_K, %r8, %r9, %r10, %r11, %r12, %r13

	/* The table: even entries double their half, odd ones add P to the entry below. */
	.set .Lsm_i, 2
	.rept 15
	leaq	SM_ENTRY(.Lsm_i)(%rsp), %rdi
	.if .Lsm_i % 2
	leaq	SM_ENTRY(.Lsm_i-1)(%rsp), %rsi
	leaq	SM_ENTRY(1)(%rsp), %rdx
	callq	.Ladd\@
	.else
	leaq	SM_ENTRY(.Lsm_i/2)(%rsp), %rsi
	callq	.Ldouble\@
	.endif
	.set .Lsm_i, .Lsm_i+1
	.endr

	/* Recode: s = k' + 16 (1 + 2^5 + ... + 2^375), 385 bits; the top digit is bits 380..384. */
	p384_load SM_K, %r8, %r9, %r10, %r11, %r12, %r13
	xorl	%r14d, %r14d
	movabsq	$0x0842108421084210, %rax
	addq	%rax, %r8
	movabsq	$0x1084210842108421, %rax
	adcq	%rax, %r9
	movabsq	$0x2108421084210842, %rax
	adcq	%rax, %r10
	movabsq	$0x4210842108421084, %rax
	adcq	%rax, %r11
	movabsq	$0x8421084210842108, %rax
	adcq	%rax, %r12
	movabsq	$0x0842108421084210, %rax
	adcq	%rax, %r13
	adcq	$0, %r14
	movq	%r13, %rsi
	shrq	$60, %rsi
	shlq	$4, %r14
	orq	%r14, %rsi
	/* the digits below are taken from the top of the six words: drop the top digit's bits */
	sm_shift_left 4
	p384_store SM_W, %r8, %r9, %r10, %r11, %r12, %r13
	sm_select SM_ACC

	movq	$375, SM_POS(%rsp)
.Lloop\@:
	.rept 5
	leaq	SM_ACC(%rsp), %rdi
	movq	%rdi, %rsi
	callq	.Ldouble\@
	.endr
	/* w = the top five bits of s, which moves up by five; d = w - 16, m = its sign (the
	 * borrow), |d| = (d ^ m) - m */
	p384_load SM_W, %r8, %r9, %r10, %r11, %r12, %r13
	movq	%r13, %rsi
	shrq	$59, %rsi
	sm_shift_left 5
	p384_store SM_W, %r8, %r9, %r10, %r11, %r12, %r13
	subq	$16, %rsi
	sbbq	%rax, %rax
	xorq	%rax, %rsi
	subq	%rax, %rsi
	movq	%rax, %rbp
	sm_select SM_ADD
	movq	%rbp, %rax
	sm_cond_negate_y SM_ADD
	leaq	SM_ACC(%rsp), %rdi
	movq	%rdi, %rsi
	leaq	SM_ADD(%rsp), %rdx
	callq	.Ladd\@
	subq	$5, SM_POS(%rsp)
	jnc	.Lloop\@

	movq	SM_OUTP(%rsp), %rdi
	copy_out %rdi, SM_ACC, 18

	/* Clear what the scalar shaped: the point routines' frames below this one, then this one. */
	kernel_wipe_below (PA_FRAME+8)
	kernel_epilogue SM_FRAME

	/* The member's own point routines, reached only from above. */
	.p2align 4
.Ldouble\@:
	p384_point_double_body
	.p2align 4
.Ladd\@:
	p384_point_add_body
	kernel_end \name
.endm

.set ADX, 1
	p384_scalarmul qel_lc_p384_scalarmul_adx
.set ADX, 0
	p384_scalarmul qel_lc_p384_scalarmul_plain

	.section .note.GNU-stack, "", @progbits
