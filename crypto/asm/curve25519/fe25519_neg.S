/*
 * void qel_lc_fe25519_neg(uint64_t out[4], const uint64_t x[4]);
 *
 * out = p - x for 0 < x <= p and 0 for x = 0, with p = 2^255 - 19; canonical for every x <= p.
 * out may be x. One form only: it multiplies nothing.
 *
 * (2^256 - 19) AND mask minus x, with mask all ones when x is non-zero, lies in [2^255, 2^256 - 20]
 * for 1 <= x <= p, so clearing bit 255 leaves p - x; for x = 0 everything is 0. The zero test is
 * a mask, not a branch.
 */

	.text
	.globl	qel_lc_fe25519_neg
	.hidden	qel_lc_fe25519_neg
	.type	qel_lc_fe25519_neg, @function
	.p2align 4
qel_lc_fe25519_neg:
	.cfi_startproc
	endbr64
	movq	(%rsi), %r8
	movq	8(%rsi), %r9
	movq	16(%rsi), %r10
	movq	24(%rsi), %r11
	movq	%r8, %rax
	orq	%r9, %rax
	orq	%r10, %rax
	orq	%r11, %rax
	negq	%rax			/* borrows exactly when x is non-zero */
	sbbq	%rax, %rax		/* mask */
	movq	$-19, %rcx
	andq	%rax, %rcx
	movq	%rax, %rdx
	movq	%rax, %rsi
	subq	%r8, %rcx
	sbbq	%r9, %rdx
	sbbq	%r10, %rsi
	sbbq	%r11, %rax
	btrq	$63, %rax
	movq	%rcx, (%rdi)
	movq	%rdx, 8(%rdi)
	movq	%rsi, 16(%rdi)
	movq	%rax, 24(%rdi)
	ret
	.cfi_endproc
	.size	qel_lc_fe25519_neg, .-qel_lc_fe25519_neg

	.section .note.GNU-stack, "", @progbits
