/*
 * Double-scalar multiplication on edwards25519, in two members:
 *
 *   void qel_lc_ed25519_scalarmul_double_adx(uint64_t out[8], const uint64_t s[4],
 *                                            const uint64_t p[8], const uint64_t t[4]);
 *   void qel_lc_ed25519_scalarmul_double_plain(...);
 *
 * out = the affine point [s]P + [t]B (x in limbs 0-3, y in limbs 4-7, canonical) for a point P of
 * the curve (x then y, each any 256-bit representative), the base point B of RFC 8032 and any
 * 256-bit s and t. All inputs are copied before anything is written, so out may alias any of them.
 *
 * One joint pass over signed 4-bit digits of both scalars shares one chain of doublings. Each
 * scalar k is recoded as k + O (O = 0x0888...8, 63 hex digits 8), or k - 8n + O when k >= 2^255 +
 * 2^192 (the group of curve points has order 8n, so [8n]Q is the identity): the top hex digit is
 * then in [0, 8] and every other one, minus 8, in [-8, 7]. Per digit, [e]P comes from a table of
 * [1]P ... [8]P built on the stack and [e]B from the constant table of [1]B ... [8]B; signs are
 * applied by masks.
 *
 * Constant time in all inputs: the only branches test the loop counter and the inverse's iteration
 * count; every table is read in full at every selection, and the limb a digit is read from depends
 * only on the iteration.
 */

/* Main frame */
#define S_REC 0
#define T_REC 32
#define PIN 64
#define PT 128
#define ACC 1152
#define SELP 1280
#define SELB 1408
#define POS 1504
#define OUTP 1512
#define ZI 1520
#define INV_F 1552
#define INV_G 1584
#define INV_D 1616
#define INV_E 1648
#define INV_NF 1680
#define INV_M 1712
#define INV_T 1744
#define INV_S 1776
#define INV_I 1784
#define FRAME 1792

/* Frame of the private point subroutines (below their return address) */
#define SA 0
#define SB 128
#define SO 256
#define ED_T0 384
#define ED_T1 416
#define ED_T2 448
#define ED_T3 480
#define ED_T4 512
#define ED_T5 544
#define SOUT 576
#define SFRAME 584

#include "kernel_frame.inc"
#include "fe25519_ops.inc"
#include "ed25519_point_ops.inc"

	.text

/*
 * The member's private copies of the four point operations, as subroutines on pointers:
 *   ed25519_point_double_ext (out = %rdi, a = %rsi), ed25519_point_double_proj (out, a): a
 *     projective; the projective form writes only X, Y and Z of out;
 *   ed25519_point_add_ext (out, a, b = %rdx): both extended;
 *   ed25519_point_add_precomp (out, a, q = %rdx): a extended, q precomputed.
 * Inputs are copied into the subroutine's frame first, so out may be an input. They clobber every
 * register. One subroutine copies na words of a (%rsi) and nb words of b (%rdx) into its frame,
 * runs op on the slots and copies nout words of the result to out (%rdi).
 */
.macro point_subroutine label, op, na, nb, nout
	.p2align 4
\label:
	.cfi_startproc
	subq	$SFRAME, %rsp
	.cfi_adjust_cfa_offset SFRAME
	movq	%rdi, SOUT(%rsp)
	copy_in	SA, %rsi, \na
.if \nb
	copy_in	SB, %rdx, \nb
.endif
	\op	SO, SA, SB
	movq	SOUT(%rsp), %rdi
	copy_out %rdi, SO, \nout
	addq	$SFRAME, %rsp
	.cfi_adjust_cfa_offset -SFRAME
	ret
	.cfi_endproc
.endm

.macro point_subroutines name
	point_subroutine .L\name\()_ed25519_point_double_ext, ed25519_point_double_ext, 12, 0, 16
	point_subroutine .L\name\()_ed25519_point_double_proj, ed25519_point_double_proj, 12, 0, 12
	point_subroutine .L\name\()_ed25519_point_add_ext, ed25519_point_add_ext, 16, 16, 16
	point_subroutine .L\name\()_ed25519_point_add_precomp, ed25519_point_add_precomp, 16, 12, 16
.endm

/* Calls on main-frame slots. */
.macro pcall name, op, z, a, b=-1
	leaq	\z(%rsp), %rdi
	leaq	\a(%rsp), %rsi
.if \b >= 0
	leaq	\b(%rsp), %rdx
.endif
	call	.L\name\()_\op
.endm

/* k' = k + O when the top limb of k is at most 2^63, else k + O' (O' = O - 8n mod 2^256); the
 * choice is a conditional move on that comparison. */
.macro recode slot
	movq	\slot(%rsp), %r8
	movq	\slot+8(%rsp), %r9
	movq	\slot+16(%rsp), %r10
	movq	\slot+24(%rsp), %r11
	movabsq	$0x8888888888888888, %rax
	movq	%rax, %rbx
	movq	%rax, %rcx
	movabsq	$0x0888888888888888, %rdx
	movabsq	$0x8000000000000000, %rsi
	cmpq	%rsi, %r11
	movabsq	$0xc7f56fb5a0d9e920, %rsi
	cmovaq	%rsi, %rax
	movabsq	$0xe190b99370cba1d5, %rsi
	cmovaq	%rsi, %rbx
	movabsq	$0x8888888888888887, %rsi
	cmovaq	%rsi, %rcx
	movabsq	$0x8888888888888888, %rsi
	cmovaq	%rsi, %rdx
	addq	%rax, %r8
	adcq	%rbx, %r9
	adcq	%rcx, %r10
	adcq	%rdx, %r11
	fe_store4 \slot
.endm

/* %rax = magnitude and %rdi = sign mask of the digit of the recoded scalar at bit POS; the top
 * digit (top = 1) is used as it stands, the others minus 8. */
.macro digit slot, top
	movq	POS(%rsp), %rcx
	movq	%rcx, %rax
	shrq	$6, %rax
	movq	\slot(%rsp,%rax,8), %rax
	shrq	%cl, %rax
	andl	$15, %eax
.if \top == 0
	subq	$8, %rax
.endif
	movq	%rax, %rdi
	sarq	$63, %rdi
	xorq	%rdi, %rax
	subq	%rdi, %rax
.endm

/* v (4 limbs in a..d) <- (v XOR m) - (m AND 37) with m = %rdi: v, or 2p - v when m is all ones.
 * Clobbers %rsi. */
.macro neg2p_mask a, b, c, d
	xorq	%rdi, \a
	xorq	%rdi, \b
	xorq	%rdi, \c
	xorq	%rdi, \d
	movq	%rdi, %rsi
	andl	$37, %esi
	subq	%rsi, \a
	sbbq	$0, \b
	sbbq	$0, \c
	sbbq	$0, \d
.endm

/* SELB = the multiple of B for the digit (%rax, %rdi), negated when the mask is set. */
.macro select_b name
	leaq	.L\name\()_base_multiples(%rip), %rsi
	ed_scan_precomp
	testq	%rdi, %rdi
	movq	%rbx, SELB+64(%rsp)
	ed_cswap_limb %r8, %r12
	ed_cswap_limb %r9, %r13
	ed_cswap_limb %r10, %r14
	ed_cswap_limb %r11, %r15
	movq	SELB+64(%rsp), %rbx
	neg2p_mask %rbx, %rbp, %rcx, %rdx
	fe_store4 SELB
	movq	%r12, SELB+32(%rsp)
	movq	%r13, SELB+40(%rsp)
	movq	%r14, SELB+48(%rsp)
	movq	%r15, SELB+56(%rsp)
	movq	%rbx, SELB+64(%rsp)
	movq	%rbp, SELB+72(%rsp)
	movq	%rcx, SELB+80(%rsp)
	movq	%rdx, SELB+88(%rsp)
.endm

/* Eight limbs (r8..r15) of the table of multiples of P at byte offset off of each entry, for the
 * magnitude in %rax: the entries are scanned in full; r8..r15 start as the identity's limbs. */
.macro scan_p off
	.set .Lk, 1
	.rept 8
	cmpq	$.Lk, %rax
	.set .Lw, 0
	cmovzq	PT+128*(.Lk-1)+\off(%rsp), %r8
	cmovzq	PT+128*(.Lk-1)+\off+8(%rsp), %r9
	cmovzq	PT+128*(.Lk-1)+\off+16(%rsp), %r10
	cmovzq	PT+128*(.Lk-1)+\off+24(%rsp), %r11
	cmovzq	PT+128*(.Lk-1)+\off+32(%rsp), %r12
	cmovzq	PT+128*(.Lk-1)+\off+40(%rsp), %r13
	cmovzq	PT+128*(.Lk-1)+\off+48(%rsp), %r14
	cmovzq	PT+128*(.Lk-1)+\off+56(%rsp), %r15
	.set .Lk, .Lk+1
	.endr
.endm

/* SELP = the multiple of P for the digit (%rax, %rdi): X and T negated when the mask is set. */
.macro select_p
	xorl	%r8d, %r8d			/* X = 0, Y = 1 */
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	movl	$1, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	scan_p	0
	neg2p_mask %r8, %r9, %r10, %r11
	fe_store4 SELP
	movq	%r12, SELP+32(%rsp)
	movq	%r13, SELP+40(%rsp)
	movq	%r14, SELP+48(%rsp)
	movq	%r15, SELP+56(%rsp)
	movl	$1, %r8d			/* Z = 1, T = 0 */
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	scan_p	64
	neg2p_mask %r12, %r13, %r14, %r15
	fe_store4 SELP+64
	movq	%r12, SELP+96(%rsp)
	movq	%r13, SELP+104(%rsp)
	movq	%r14, SELP+112(%rsp)
	movq	%r15, SELP+120(%rsp)
.endm

/* slot = the coordinate at slot, below 2p: 38 is added and the sum kept when it carried out of
 * 2^256, which subtracts 2p from values of at least 2p. */
.macro below_2p slot
	fe_load4 \slot
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	addq	$38, %rax
	adcq	$0, %rbx
	adcq	$0, %rcx
	adcq	$0, %rdx
	cmovcq	%rax, %r8
	cmovcq	%rbx, %r9
	cmovcq	%rcx, %r10
	cmovcq	%rdx, %r11
	fe_store4 \slot
.endm

/* Each member has its own copy of the table [k]B for k = 1..8 as (y - x, y + x, 2d x y), 768
 * bytes; the first is also the symbol qel_lc_ed25519_base_multiples, for the tests. */
.macro base_multiples name
	.section .rodata
	.p2align 6
.L\name\()_base_multiples:
#include "ed25519_base_multiples.inc"
	.text
.endm

.macro ed25519_scalarmul_double name
	base_multiples \name
	point_subroutines \name

	kernel_entry \name
	kernel_prologue FRAME
	movq	%rdi, OUTP(%rsp)
	copy_in	S_REC, %rsi, 4
	copy_in	PIN, %rdx, 8
	copy_in	T_REC, %rcx, 4
	recode	S_REC
	recode	T_REC

	/* [1]P = (x, y, 1, x y) with x and y below 2p */
	below_2p PIN
	below_2p PIN+32
	fe_copy4 PT, PIN
	fe_copy4 PT+32, PIN+32
	movq	$1, PT+64(%rsp)
	movq	$0, PT+72(%rsp)
	movq	$0, PT+80(%rsp)
	movq	$0, PT+88(%rsp)
	fe_mul	PT+96, PIN, PIN+32
	/* [2]P ... [8]P */
	pcall	\name, ed25519_point_double_ext, PT+128, PT
	pcall	\name, ed25519_point_add_ext, PT+256, PT, PT+128
	pcall	\name, ed25519_point_double_ext, PT+384, PT+128
	pcall	\name, ed25519_point_add_ext, PT+512, PT, PT+384
	pcall	\name, ed25519_point_double_ext, PT+640, PT+256
	pcall	\name, ed25519_point_add_ext, PT+768, PT, PT+640
	pcall	\name, ed25519_point_double_ext, PT+896, PT+384

	/* the top digits, never negative */
	movq	$252, POS(%rsp)
	digit	T_REC, 1
	select_b \name
	digit	S_REC, 1
	select_p
	pcall	\name, ed25519_point_add_precomp, ACC, SELP, SELB

.Lloop\@:
	subq	$4, POS(%rsp)
	pcall	\name, ed25519_point_double_proj, ACC, ACC
	digit	T_REC, 0
	select_b \name
	digit	S_REC, 0
	select_p
	pcall	\name, ed25519_point_double_proj, ACC, ACC
	pcall	\name, ed25519_point_add_precomp, SELP, SELP, SELB
	pcall	\name, ed25519_point_double_proj, ACC, ACC
	pcall	\name, ed25519_point_double_ext, ACC, ACC
	pcall	\name, ed25519_point_add_ext, ACC, ACC, SELP
	cmpq	$0, POS(%rsp)
	jne	.Lloop\@

	ed25519_to_affine ACC, ZI, OUTP

	kernel_epilogue FRAME
	kernel_end \name
.endm

	.section .rodata
	.globl	qel_lc_ed25519_base_multiples
	.hidden	qel_lc_ed25519_base_multiples
	.type	qel_lc_ed25519_base_multiples, @object
	.set	qel_lc_ed25519_base_multiples, .Lqel_lc_ed25519_scalarmul_double_adx_base_multiples
	.size	qel_lc_ed25519_base_multiples, 768
	.text

.set ADX, 1
	ed25519_scalarmul_double qel_lc_ed25519_scalarmul_double_adx
.set ADX, 0
	ed25519_scalarmul_double qel_lc_ed25519_scalarmul_double_plain

	.section .note.GNU-stack, "", @progbits
