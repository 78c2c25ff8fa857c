/*
 * Fixed-base multiplication on edwards25519, in two members:
 *
 *   void qel_lc_ed25519_scalarmul_base_adx(uint64_t out[8], const uint64_t scalar[4]);
 *   void qel_lc_ed25519_scalarmul_base_plain(uint64_t out[8], const uint64_t scalar[4]);
 *
 * out = the affine point [n mod L]B (x in limbs 0-3, y in limbs 4-7, both canonical) for the base
 * point B of RFC 8032, the group order L and any 256-bit n. out may be the same buffer as scalar.
 *
 * The scalar is first brought to a signed m = n - q L with |m| < 2^252 (q = the top four bits of
 * n). Bit 251 of |m| chooses the starting entry; 63 windows of 4 bits, recoded into digits from
 * -7 to 8, each add one multiple [a 16^j]B taken in constant time from the block of 8 of that
 * window, with no doubling; the sign of m negates X at the end, and one inversion returns to
 * affine coordinates.
 *
 * Constant time: the only branches test the public window position and the inverse's iteration
 * count; the reduction's sign is a mask, and the starting entry, the table entry (every entry of
 * the block is read), its negation and the final negation are conditional moves.
 */

#define ACC 0
#define WIN_SEL 128
#define WIN_SCALAR 224
#define WIN_POS 256
#define WIN_CARRY 264
#define WIN_TABLE 272
#define OUTP 280
#define ED_T0 288
#define ED_T1 320
#define ED_T2 352
#define ED_T3 384
#define ED_T4 416
#define ED_T5 448
#define ZI 480
#define BIT251 512
#define INV_F 544
#define INV_G 576
#define INV_D 608
#define INV_E 640
#define INV_NF 672
#define INV_M 704
#define INV_T 736
#define INV_S 768
#define INV_I 776
#define FRAME 784

#include "kernel_frame.inc"
#include "fe25519_ops.inc"
#include "ed25519_point_ops.inc"
#include "n25519_ops.inc"

	.section .rodata
	.globl	qel_lc_ed25519_base_window_table
	.hidden	qel_lc_ed25519_base_window_table
	.type	qel_lc_ed25519_base_window_table, @object
	.p2align 6
/* E0 = the identity and E1 = [2^251]B as (x, y, x y); then for j = 0..62 the block of
 * [k 16^j]B, k = 1..8, as (y - x, y + x, 2d x y). 48,576 bytes. */
qel_lc_ed25519_base_window_table:
#include "ed25519_base_window_table.inc"
	.size	qel_lc_ed25519_base_window_table, .-qel_lc_ed25519_base_window_table

	.text

.macro ed25519_scalarmul_base name
	kernel_entry \name
	kernel_prologue FRAME
	movq	%rdi, OUTP(%rsp)

	/* m = n - q L with q = floor(n / 2^252): clear the top four bits (q 2^252) and subtract
	 * q (L - 2^252), a three-word product. */
	load4_mem %rsi
	movq	%r11, %rcx
	shrq	$60, %rcx
	shlq	$4, %r11
	shrq	$4, %r11
	n25519_sub_qc_borrow			/* %rax: the sign mask of m */
	/* |m|: two's complement negation when negative, (m XOR mask) - mask */
	xorq	%rax, %r8
	xorq	%rax, %r9
	xorq	%rax, %r10
	xorq	%rax, %r11
	subq	%rax, %r8
	sbbq	%rax, %r9
	sbbq	%rax, %r10
	sbbq	%rax, %r11
	/* bit 251 of |m| leaves the scalar for the starting entry; the sign goes to bit 255 */
	movq	%r11, %rcx
	shrq	$59, %rcx
	andl	$1, %ecx
	movq	%rcx, BIT251(%rsp)
	btrq	$59, %r11
	movabsq	$0x8000000000000000, %rdx
	andq	%rdx, %rax
	orq	%rax, %r11
	movq	%r8, WIN_SCALAR(%rsp)
	movq	%r9, WIN_SCALAR+8(%rsp)
	movq	%r10, WIN_SCALAR+16(%rsp)
	movq	%r11, WIN_SCALAR+24(%rsp)

	/* acc = [2^251 bit251]B */
	leaq	qel_lc_ed25519_base_window_table(%rip), %rsi
	cmpq	$0, BIT251(%rsp)
	ed_window_start ACC

	leaq	qel_lc_ed25519_base_window_table+192(%rip), %rax
	movq	%rax, WIN_TABLE(%rsp)
	ed25519_window_pass ACC, 0, 252

	/* acc = [|m|]B; for negative m, X <- 2p - X (no borrow: X is an fe_mul result) */
	movq	$-38, %r8
	movq	$-1, %r9
	movq	$-1, %r10
	movq	$-1, %r11
	subq	ACC(%rsp), %r8
	sbbq	ACC+8(%rsp), %r9
	sbbq	ACC+16(%rsp), %r10
	sbbq	ACC+24(%rsp), %r11
	btq	$63, WIN_SCALAR+24(%rsp)
	setc	%al
	testb	%al, %al
	fe_cmov_slot_nz ACC

	ed25519_to_affine ACC, ZI, OUTP

	kernel_epilogue FRAME
	kernel_end \name
.endm

.set ADX, 1
	ed25519_scalarmul_base qel_lc_ed25519_scalarmul_base_adx
.set ADX, 0
	ed25519_scalarmul_base qel_lc_ed25519_scalarmul_base_plain

	.section .note.GNU-stack, "", @progbits
