/*
 * int qel_lc_asm_test_clobbered_registers(void (*fn)(void *, const void *, const void *),
 *                                         void *out, const void *a, const void *b);
 *
 * Test-only: calls fn(out, a, b) with known values in every callee-saved register (rbx, rbp,
 * r12-r15) and returns a bit mask of those that differ afterwards (bit 0 rbx, 1 rbp, 2-5 r12-r15,
 * bit 6 the stack pointer), so a test can check that a kernel keeps the System V contract.
 */

	.text
	.globl	qel_lc_asm_test_clobbered_registers
	.hidden	qel_lc_asm_test_clobbered_registers
	.type	qel_lc_asm_test_clobbered_registers, @function
	.p2align 4
qel_lc_asm_test_clobbered_registers:
	endbr64
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$8, %rsp		/* 16-byte alignment at the call */
	movq	%rsp, (%rsp)
	movq	%rdi, %rax
	movq	%rsi, %rdi
	movq	%rdx, %rsi
	movq	%rcx, %rdx
	movabsq	$0x0b0b0b0b0b0b0b0b, %rbx
	movabsq	$0x0b0b0b0b0b0b0b1b, %rbp
	movabsq	$0x0b0b0b0b0b0b0b2b, %r12
	movabsq	$0x0b0b0b0b0b0b0b3b, %r13
	movabsq	$0x0b0b0b0b0b0b0b4b, %r14
	movabsq	$0x0b0b0b0b0b0b0b5b, %r15
	call	*%rax
	xorl	%eax, %eax
	movabsq	$0x0b0b0b0b0b0b0b0b, %rcx
	cmpq	%rcx, %rbx
	setne	%al
	movabsq	$0x0b0b0b0b0b0b0b1b, %rcx
	cmpq	%rcx, %rbp
	setne	%dl
	movzbl	%dl, %edx
	shll	$1, %edx
	orl	%edx, %eax
	movabsq	$0x0b0b0b0b0b0b0b2b, %rcx
	cmpq	%rcx, %r12
	setne	%dl
	movzbl	%dl, %edx
	shll	$2, %edx
	orl	%edx, %eax
	movabsq	$0x0b0b0b0b0b0b0b3b, %rcx
	cmpq	%rcx, %r13
	setne	%dl
	movzbl	%dl, %edx
	shll	$3, %edx
	orl	%edx, %eax
	movabsq	$0x0b0b0b0b0b0b0b4b, %rcx
	cmpq	%rcx, %r14
	setne	%dl
	movzbl	%dl, %edx
	shll	$4, %edx
	orl	%edx, %eax
	movabsq	$0x0b0b0b0b0b0b0b5b, %rcx
	cmpq	%rcx, %r15
	setne	%dl
	movzbl	%dl, %edx
	shll	$5, %edx
	orl	%edx, %eax
	cmpq	%rsp, (%rsp)
	setne	%dl
	movzbl	%dl, %edx
	shll	$6, %edx
	orl	%edx, %eax
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	qel_lc_asm_test_clobbered_registers, .-qel_lc_asm_test_clobbered_registers

	.section .note.GNU-stack, "", @progbits
