/*
 * X25519 (RFC 7748) for the base point u = 9, in two members:
 *
 *   void qel_lc_x25519_scalarmul_base_adx(uint8_t out[32], const uint8_t scalar[32]);
 *   void qel_lc_x25519_scalarmul_base_plain(uint8_t out[32], const uint8_t scalar[32]);
 *
 * out = X25519(scalar, 9), canonical, for every 32-byte scalar (clamped here as RFC 7748 does:
 * bits 0-2 and 255 ignored, bit 254 taken as 1). out may be the same buffer as scalar.
 *
 * No ladder: [k]B is computed on edwards25519, whose base point B (y = 4/5) corresponds to u = 9,
 * by a fixed-base signed-window method without doublings. The clamping's bit 254 is built into the
 * two starting entries, chosen by bit 3; then 63 windows of 4 bits (bits 4-253), recoded into
 * digits from -7 to 8, each add one multiple [a 16^(j+1)]B taken in constant time from the block of
 * 8 of that window. Finally u = (1 + y)/(1 - y) = (X + T)/(X - T) with one inversion.
 *
 * Constant time: the only branches test the public window position and the inverse's iteration
 * count; the starting entry, the table entry (every entry of the block is read) and its negation
 * are conditional moves.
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
#define NUM 480
#define DEN 512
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

	.section .rodata
	.globl	qel_lc_x25519_base_window_table
	.hidden	qel_lc_x25519_base_window_table
	.type	qel_lc_x25519_base_window_table, @object
	.p2align 6
/* E0 = [2^254]B and E1 = [2^254 + 8]B as (x, y, x y); then for j = 0..62 the block of
 * [k 16^(j+1)]B, k = 1..8, as (y - x, y + x, 2d x y). 48,576 bytes. */
qel_lc_x25519_base_window_table:
#include "x25519_base_window_table.inc"
	.size	qel_lc_x25519_base_window_table, .-qel_lc_x25519_base_window_table

	.text

.macro x25519_scalarmul_base name
	kernel_entry \name
	kernel_prologue FRAME

	/* The scalar is copied before anything is written, so out may alias it. Bits 254 and 255
	 * are cleared: 254 lives in the starting entries, 255 is ignored. */
	movq	%rdi, OUTP(%rsp)
	copy_in	WIN_SCALAR, %rsi, 4
	btrq	$63, WIN_SCALAR+24(%rsp)
	btrq	$62, WIN_SCALAR+24(%rsp)

	/* acc = [2^254 + 8 bit3]B */
	leaq	qel_lc_x25519_base_window_table(%rip), %rsi
	testq	$8, WIN_SCALAR(%rsp)
	ed_window_start ACC

	leaq	qel_lc_x25519_base_window_table+192(%rip), %rax
	movq	%rax, WIN_TABLE(%rsp)
	ed25519_window_pass ACC, 4, 256

	/* u = (X + T) / (X - T): X = x Z and T = x y Z with x never 0 here */
	fe_add	NUM, ACC, ACC+96
	fe_sub	DEN, ACC, ACC+96
	fe_inv	DEN, DEN
	fe_mul_canonical NUM, DEN, NUM
	movq	OUTP(%rsp), %rdi
	fe_store_mem NUM, 0

	kernel_epilogue FRAME
	kernel_end \name
.endm

.set ADX, 1
	x25519_scalarmul_base qel_lc_x25519_scalarmul_base_adx
.set ADX, 0
	x25519_scalarmul_base qel_lc_x25519_scalarmul_base_plain

	.section .note.GNU-stack, "", @progbits
