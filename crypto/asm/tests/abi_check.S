/*
 * int qel_lc_asm_test_clobbered_registers(void (*fn)(void *, const void *, const void *),
 *                                         void *out, const void *a, const void *b);
 * int qel_lc_asm_test_clobbered_registers6(void (*fn)(), const uint64_t args[6]);
 *
 * Test-only: calls fn(out, a, b), or fn with the six arguments args[0..5], with known values in
 * every callee-saved register (rbx, rbp, r12-r15) and returns a bit mask of those that differ
 * afterwards (bit 0 rbx, 1 rbp, 2-5 r12-r15, bit 6 the stack pointer), so a test can check that a
 * kernel keeps the System V contract.
 */

/* Known values in the callee-saved registers. */
.macro set_sentinels
	movabsq	$0x0b0b0b0b0b0b0b0b, %rbx
	movabsq	$0x0b0b0b0b0b0b0b1b, %rbp
	movabsq	$0x0b0b0b0b0b0b0b2b, %r12
	movabsq	$0x0b0b0b0b0b0b0b3b, %r13
	movabsq	$0x0b0b0b0b0b0b0b4b, %r14
	movabsq	$0x0b0b0b0b0b0b0b5b, %r15
.endm

/* eax = the mask of the registers that lost their known values. */
.macro compare_sentinels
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
.endm

/* rax = the function in rdi, rdi-r9 = the six arguments of the array in rsi. */
.macro load_six_arguments
	movq	%rdi, %rax
	movq	%rsi, %r10
	movq	(%r10), %rdi
	movq	8(%r10), %rsi
	movq	16(%r10), %rdx
	movq	24(%r10), %rcx
	movq	32(%r10), %r8
	movq	40(%r10), %r9
.endm

.macro probe_entry name
	.globl	\name
	.hidden	\name
	.type	\name, @function
	.p2align 4
\name:
	endbr64
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$8, %rsp		/* 16-byte alignment at the call */
	movq	%rsp, (%rsp)
.endm

.macro probe_exit name
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	\name, .-\name
.endm

	.text
probe_entry qel_lc_asm_test_clobbered_registers
	movq	%rdi, %rax
	movq	%rsi, %rdi
	movq	%rdx, %rsi
	movq	%rcx, %rdx
	set_sentinels
	call	*%rax
	compare_sentinels
probe_exit qel_lc_asm_test_clobbered_registers

probe_entry qel_lc_asm_test_clobbered_registers6
	load_six_arguments
	set_sentinels
	call	*%rax
	compare_sentinels
probe_exit qel_lc_asm_test_clobbered_registers6

/*
 * void qel_lc_asm_test_stack_left(void (*fn)(), const uint64_t args[6], uint8_t *out, size_t len);
 *
 * Test-only: calls fn with the six arguments args[0..5], then copies the len bytes below the
 * stack pointer, where fn's frame was, to out: what a kernel leaves behind on the stack.
 */
	.globl	qel_lc_asm_test_stack_left
	.hidden	qel_lc_asm_test_stack_left
	.type	qel_lc_asm_test_stack_left, @function
	.p2align 4
qel_lc_asm_test_stack_left:
	endbr64
	pushq	%r12
	pushq	%r13
	subq	$8, %rsp		/* 16-byte alignment at the call */
	movq	%rdx, %r12
	movq	%rcx, %r13
	load_six_arguments
	call	*%rax
	movq	%r12, %rdi
	movq	%rsp, %rsi
	subq	%r13, %rsi
	movq	%r13, %rcx
	rep movsb
	addq	$8, %rsp
	popq	%r13
	popq	%r12
	ret
	.size	qel_lc_asm_test_stack_left, .-qel_lc_asm_test_stack_left

	.section .note.GNU-stack, "", @progbits
