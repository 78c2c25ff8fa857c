/*
 * X25519 (RFC 7748) for an arbitrary u-coordinate, in two members:
 *
 *   void qel_lc_x25519_scalarmul_adx(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
 *   void qel_lc_x25519_scalarmul_plain(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
 *
 * out = u([k_c] P) with k_c the scalar clamped as RFC 7748 does it (bits 0-2 and 255 ignored,
 * bit 254 taken as 1) and P the point with u-coordinate (u mod 2^255) mod p; canonical, and 0
 * when the multiple is the point at infinity. out may be the same buffer as either input.
 *
 * A Montgomery ladder on (X : Z) that keeps the sum in slot A and the double in slot B: the
 * scalar bit, compared with the previous bit, only chooses which point is doubled, so the points
 * are never swapped. Constant time: the only branches test the public ladder position and the
 * inverse's iteration count, the scalar word read depends only on the position, and the scalar
 * bit enters through a comparison and conditional moves.
 */

/* Stack frame, offsets from %rsp. Field elements take 32 bytes, five-limb values 40. */
#define SCALAR 0
#define X1 32
#define XA 64
#define ZA 96
#define XB 128
#define ZB 160
#define DA 192
#define SA 224
#define DB 256
#define SB 288
#define DD 320
#define SS 352
#define T1 384
#define T2 424
#define D2 464
#define S2 496
#define EE 528
#define DIF 560
#define SUM 592
#define CC 624
#define PREV 656
#define IDX 664
#define OUTP 672
#define INV_F 680
#define INV_G 712
#define INV_D 744
#define INV_E 776
#define INV_NF 808
#define INV_M 840
#define INV_T 872
#define INV_S 904
#define INV_I 912
#define FRAME 920

#include "fe25519_ops.inc"

	.text

/* Doubling of (x : z) into (xo : zo): AA = (x - z)^2, BB = (x + z)^2, E = BB - AA,
 * xo = AA * BB, zo = E * (AA + 121666 * E), which is RFC 7748's E * (AA + a24 * E) since
 * AA = BB - E. */
.macro x25519_double xo, zo, x, z
	fe_sub	DD, \x, \z
	fe_add	SS, \x, \z
	fe_sqr	D2, DD
	fe_sqr	S2, SS
	fe_sub	EE, S2, D2
	fe_mul	\xo, D2, S2
	fe_cmadd CC, EE, D2
	fe_mul	\zo, CC, EE
.endm

.macro x25519_scalarmul name
	.globl	\name
	.hidden	\name
	.type	\name, @function
	.p2align 5
\name:
	.cfi_startproc
	endbr64
	pushq	%rbx
	.cfi_adjust_cfa_offset 8
	.cfi_offset %rbx, -16
	pushq	%rbp
	.cfi_adjust_cfa_offset 8
	.cfi_offset %rbp, -24
	pushq	%r12
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r12, -32
	pushq	%r13
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r13, -40
	pushq	%r14
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r14, -48
	pushq	%r15
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r15, -56
	subq	$FRAME, %rsp
	.cfi_adjust_cfa_offset FRAME

	/* Both inputs are copied before anything is written, so out may alias either. */
	movq	%rdi, OUTP(%rsp)
	movq	(%rsi), %rax
	movq	%rax, SCALAR(%rsp)
	movq	8(%rsi), %rax
	movq	%rax, SCALAR+8(%rsp)
	movq	16(%rsi), %rax
	movq	%rax, SCALAR+16(%rsp)
	movq	24(%rsi), %rax
	movq	%rax, SCALAR+24(%rsp)
	/* x1 = u with bit 255 cleared, not reduced: a value from p up to 2^255 - 1 stands for its
	 * residue, which every operation accepts. */
	movq	(%rdx), %rax
	movq	%rax, X1(%rsp)
	movq	8(%rdx), %rax
	movq	%rax, X1+8(%rsp)
	movq	16(%rdx), %rax
	movq	%rax, X1+16(%rsp)
	movq	24(%rdx), %rax
	btrq	$63, %rax
	movq	%rax, X1+24(%rsp)

	/* Bit 254 is 1: A = (x1 : 1) = [1]P and B = [2]P. */
	fe_copy4 XA, X1
	movq	$1, ZA(%rsp)
	movq	$0, ZA+8(%rsp)
	movq	$0, ZA+16(%rsp)
	movq	$0, ZA+24(%rsp)
	x25519_double XB, ZB, XA, ZA
	movq	$1, PREV(%rsp)
	movq	$253, IDX(%rsp)

.Lladder\@:
	fe_sub	DA, XA, ZA
	fe_add	SB, XB, ZB
	fe_sub	DB, XB, ZB
	fe_add	SA, XA, ZA

	/* same = (bit i == previous bit): double B when set, A otherwise */
	movq	IDX(%rsp), %rcx
	movq	%rcx, %rax
	shrq	$6, %rax
	movq	SCALAR(%rsp,%rax,8), %rax
	shrq	%cl, %rax
	andl	$1, %eax
	movq	PREV(%rsp), %rbx
	movq	%rax, PREV(%rsp)
	cmpq	%rax, %rbx
	fe_cmovz DD, DB, DA
	fe_cmovz SS, SB, SA

	/* A <- A + B, whose difference is +-P: ((DA + CB)^2, x1 * (DA - CB)^2), with the cross
	 * products kept unfolded until their sum and difference are formed */
	fe_mul5	T2, DB, SA
	fe_mul5	T1, DA, SB
	fe_sqr	D2, DD
	fe_sub5	DIF, T1, T2
	fe_add5	SUM, T1, T2
	fe_sqr	S2, SS
	fe_sqr	DIF, DIF
	fe_sub	EE, S2, D2
	fe_sqr	XA, SUM
	fe_cmadd CC, EE, D2
	fe_mul	XB, D2, S2
	fe_mul	ZB, CC, EE
	fe_mul	ZA, X1, DIF

	decq	IDX(%rsp)
	cmpq	$3, IDX(%rsp)
	jge	.Lladder\@

	/* A holds [k']P when the last bit was 1, B when it was 0 (k' = the scalar without bits 2-0) */
	cmpq	$0, PREV(%rsp)
	fe_cmovz XA, XB, XA
	fe_cmovz ZA, ZB, ZA

	/* bits 2, 1 and 0 are 0: three doublings */
	x25519_double XA, ZA, XA, ZA
	x25519_double XA, ZA, XA, ZA
	x25519_double XA, ZA, XA, ZA

	fe_inv	ZA, ZA
	fe_mul_canonical XA, ZA, XA
	movq	OUTP(%rsp), %rdi
	fe_load4 XA
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)

	/* The frame holds the scalar and values derived from it: clear it before returning. */
	xorl	%eax, %eax
	movl	$FRAME/8, %ecx
.Lwipe\@:
	movq	%rax, -8(%rsp,%rcx,8)
	decl	%ecx
	jnz	.Lwipe\@

	addq	$FRAME, %rsp
	.cfi_adjust_cfa_offset -FRAME
	popq	%r15
	.cfi_adjust_cfa_offset -8
	popq	%r14
	.cfi_adjust_cfa_offset -8
	popq	%r13
	.cfi_adjust_cfa_offset -8
	popq	%r12
	.cfi_adjust_cfa_offset -8
	popq	%rbp
	.cfi_adjust_cfa_offset -8
	popq	%rbx
	.cfi_adjust_cfa_offset -8
	ret
	.cfi_endproc
	.size	\name, .-\name
.endm

.set ADX, 1
	x25519_scalarmul qel_lc_x25519_scalarmul_adx
.set ADX, 0
	x25519_scalarmul qel_lc_x25519_scalarmul_plain

	.section .note.GNU-stack, "", @progbits
