/*
 * Variable-point scalar multiplication on P-256, in two members:
 *
 *   void qel_lc_p256_scalarmul_adx(uint64_t out[12], const uint64_t k[4], const uint64_t p[12]);
 *   void qel_lc_p256_scalarmul_plain(uint64_t out[12], const uint64_t k[4], const uint64_t p[12]);
 *
 * out = [k mod n]P as a Jacobian point in Montgomery form with canonical coordinates; the all-zero
 * triple when k = 0 (mod n) or P is at infinity (Z = 0). P is assumed canonical and on the curve.
 * Both inputs are read before out is written, so out may be either of them.
 *
 * Signed four-bit windows over a table of 1P'..8P': the scalar is reduced modulo n, and when its
 * top bit is set it is replaced by n - k while P is negated (P' = -P), so k' < 2^255 and the top
 * digit lies in [0, 8]. Constant time: the loop position is the only branch; every choice is a
 * mask or a conditional move, and each table lookup reads all eight entries.
 */

#include "p256_ops.inc"

/* Frame, offsets from %rsp. */
#define SM_K 0
#define SM_W 32
#define SM_TABLE 64
#define SM_ACC 832
#define SM_ADD 928
#define SM_OUTP 1024
#define SM_POS 1032
#define SM_FRAME 1040

/* the group order n */
#define P256_N0 0xf3b9cac2fc632551
#define P256_N1 0xbce6faada7179e84
#define P256_N3 0xffffffff00000000

	.text

/* addend / accumulator at SM_TABLE + 96 * (i - 1) for entry i */
#define SM_ENTRY(i) (SM_TABLE+96*((i)-1))

/* dst (12 limbs) = entry idx of the table (the all-zero triple for idx 0); %rsi holds idx. Every
 * entry is read in full. */
.macro sm_select dst
	.set .Lsm_g, 0
	.rept 3
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	.set .Lsm_j, 1
	.rept 8
	cmpq	$.Lsm_j, %rsi
	cmoveq	SM_ENTRY(.Lsm_j)+.Lsm_g(%rsp), %r8
	cmoveq	SM_ENTRY(.Lsm_j)+.Lsm_g+8(%rsp), %r9
	cmoveq	SM_ENTRY(.Lsm_j)+.Lsm_g+16(%rsp), %r10
	cmoveq	SM_ENTRY(.Lsm_j)+.Lsm_g+24(%rsp), %r11
	.set .Lsm_j, .Lsm_j+1
	.endr
	p256_store \dst+.Lsm_g, %r8, %r9, %r10, %r11
	.set .Lsm_g, .Lsm_g+32
	.endr
.endm

/* Y of the point at slot pt becomes p - Y when %rax is all ones and Y is nonzero; a zero Y (the
 * all-zero triple) stays zero. */
.macro sm_cond_negate_y pt
	p256_nonzero_mask %rbx, \pt+32
	andq	%rbx, %rax
	movq	$-1, %r8
	movl	$0xffffffff, %r9d
	xorl	%r10d, %r10d
	movabsq	$P256_P3, %r11
	subq	\pt+32(%rsp), %r8
	sbbq	\pt+40(%rsp), %r9
	sbbq	\pt+48(%rsp), %r10
	sbbq	\pt+56(%rsp), %r11
	testq	%rax, %rax
	cmovzq	\pt+32(%rsp), %r8
	cmovzq	\pt+40(%rsp), %r9
	cmovzq	\pt+48(%rsp), %r10
	cmovzq	\pt+56(%rsp), %r11
	p256_store \pt+32, %r8, %r9, %r10, %r11
.endm

.macro p256_scalarmul name
	.globl	\name
	.hidden	\name
	.type	\name, @function
	.p2align 5
\name:
	.cfi_startproc
	endbr64
	p256_push_callee_saved
	subq	$SM_FRAME, %rsp
	.cfi_adjust_cfa_offset SM_FRAME

	/* Read both inputs before anything is written: out may alias either. */
	movq	%rdi, SM_OUTP(%rsp)
	p256_copy_in SM_ENTRY(1), %rdx, 12

	/* k' = k mod n: k - n unless that borrows (2^256 < 2n) */
	movq	(%rsi), %r8
	movq	8(%rsi), %r9
	movq	16(%rsi), %r10
	movq	24(%rsi), %r11
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	movabsq	$P256_N0, %r12
	movabsq	$P256_N1, %r13
	movabsq	$P256_N3, %r15
	subq	%r12, %r8
	sbbq	%r13, %r9
	sbbq	$-1, %r10
	sbbq	%r15, %r11
	cmovcq	%rax, %r8
	cmovcq	%rbx, %r9
	cmovcq	%rcx, %r10
	cmovcq	%rdx, %r11

	/* Sign fold: with t = bit 255 of k', k' = n - k' and P' = -P when t is set. */
	movq	%r11, %rbp
	sarq	$63, %rbp
	movq	%r12, %rax
	movq	%r13, %rbx
	movq	$-1, %rcx
	movq	%r15, %rdx
	subq	%r8, %rax
	sbbq	%r9, %rbx
	sbbq	%r10, %rcx
	sbbq	%r11, %rdx
	testq	%rbp, %rbp
	cmovnzq	%rax, %r8
	cmovnzq	%rbx, %r9
	cmovnzq	%rcx, %r10
	cmovnzq	%rdx, %r11
	p256_store SM_K, %r8, %r9, %r10, %r11
	movq	%rbp, %rax
	sm_cond_negate_y SM_ENTRY(1)

	/* The table: 2P' 3P' 4P' 5P' 6P' 7P' 8P', each addition with entry 1 as second operand. */
	leaq	SM_ENTRY(2)(%rsp), %rdi
	leaq	SM_ENTRY(1)(%rsp), %rsi
	callq	.Ldouble\@
	leaq	SM_ENTRY(3)(%rsp), %rdi
	leaq	SM_ENTRY(2)(%rsp), %rsi
	leaq	SM_ENTRY(1)(%rsp), %rdx
	callq	.Ladd\@
	leaq	SM_ENTRY(4)(%rsp), %rdi
	leaq	SM_ENTRY(2)(%rsp), %rsi
	callq	.Ldouble\@
	leaq	SM_ENTRY(5)(%rsp), %rdi
	leaq	SM_ENTRY(4)(%rsp), %rsi
	leaq	SM_ENTRY(1)(%rsp), %rdx
	callq	.Ladd\@
	leaq	SM_ENTRY(6)(%rsp), %rdi
	leaq	SM_ENTRY(3)(%rsp), %rsi
	callq	.Ldouble\@
	leaq	SM_ENTRY(7)(%rsp), %rdi
	leaq	SM_ENTRY(6)(%rsp), %rsi
	leaq	SM_ENTRY(1)(%rsp), %rdx
	callq	.Ladd\@
	leaq	SM_ENTRY(8)(%rsp), %rdi
	leaq	SM_ENTRY(4)(%rsp), %rsi
	callq	.Ldouble\@

	/* Recode: W = (k' + 0x88...8) mod 2^256 with bit 255 flipped; the top digit is W >> 252 and
	 * digit i is window i of W less 8. */
	p256_load SM_K, %r8, %r9, %r10, %r11
	movabsq	$0x8888888888888888, %rax
	addq	%rax, %r8
	adcq	%rax, %r9
	adcq	%rax, %r10
	adcq	%rax, %r11
	btcq	$63, %r11
	p256_store SM_W, %r8, %r9, %r10, %r11
	movq	%r11, %rsi
	shrq	$60, %rsi
	sm_select SM_ACC

	movq	$248, SM_POS(%rsp)
.Lloop\@:
	.rept 4
	leaq	SM_ACC(%rsp), %rdi
	movq	%rdi, %rsi
	callq	.Ldouble\@
	.endr
	/* w = window at the (public) position; d = w - 8, s = its sign, |d| = (d ^ s) - s */
	movq	SM_POS(%rsp), %rcx
	movq	%rcx, %rax
	shrq	$6, %rax
	movq	SM_W(%rsp,%rax,8), %rsi
	shrq	%cl, %rsi
	andl	$15, %esi
	subq	$8, %rsi
	movq	%rsi, %rax
	sarq	$63, %rax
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
	subq	$4, SM_POS(%rsp)
	jnc	.Lloop\@

	movq	SM_OUTP(%rsp), %rdi
	leaq	SM_ACC(%rsp), %rsi
	.set .Lsm_w, 0
	.rept 12
	movq	.Lsm_w(%rsi), %rax
	movq	%rax, .Lsm_w(%rdi)
	.set .Lsm_w, .Lsm_w+8
	.endr

	/* Clear what the scalar shaped: this frame and the point routines' frames below it. */
	xorl	%eax, %eax
	movl	$(SM_FRAME + PA_FRAME + 8) / 8, %ecx
	subq	$PA_FRAME+8, %rsp
	.cfi_adjust_cfa_offset PA_FRAME+8
.Lwipe\@:
	movq	%rax, -8(%rsp,%rcx,8)
	decl	%ecx
	jnz	.Lwipe\@
	addq	$SM_FRAME+PA_FRAME+8, %rsp
	.cfi_adjust_cfa_offset -(SM_FRAME+PA_FRAME+8)
	p256_pop_callee_saved_ret
	.cfi_endproc

	/* The member's own point routines, reached only from above. */
	.p2align 4
.Ldouble\@:
	.cfi_startproc
	p256_point_double_body
	.cfi_endproc
	.p2align 4
.Ladd\@:
	.cfi_startproc
	p256_point_add_body
	.cfi_endproc
	.size	\name, .-\name
.endm

.set ADX, 1
	p256_scalarmul qel_lc_p256_scalarmul_adx
.set ADX, 0
	p256_scalarmul qel_lc_p256_scalarmul_plain

	.section .note.GNU-stack, "", @progbits
