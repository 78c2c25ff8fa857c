/*
 * void qel_lc_ed25519_encode_point(uint8_t out[32], const uint64_t in[8]);
 *
 * RFC 8032 section 5.1.2: the encoding of the affine point (x, y) (x in limbs 0-3, y in limbs
 * 4-7) is y with bit 255 replaced by the low bit of x. Nothing is reduced, so the encoding is
 * canonical when x and y are. out may be the same buffer as in: the five words needed are read
 * before the first write. One form only: it multiplies nothing.
 */

#include "kernel_frame.inc"

	.text
	kernel_entry qel_lc_ed25519_encode_point
	endbr64
	movq	32(%rsi), %rax
	movq	40(%rsi), %rcx
	movq	48(%rsi), %rdx
	movq	56(%rsi), %r8
	movq	(%rsi), %r9
	btrq	$63, %r8
	shlq	$63, %r9
	orq	%r9, %r8
	movq	%rax, (%rdi)
	movq	%rcx, 8(%rdi)
	movq	%rdx, 16(%rdi)
	movq	%r8, 24(%rdi)
	ret
	kernel_end qel_lc_ed25519_encode_point

	.section .note.GNU-stack, "", @progbits
