/*
 * The scalar Keccak-f[1600] permutation (FIPS 202, 3.3) for x86-64, base instruction set only.
 * Generated round by round from FIPS 202's step mappings: each pass runs two rounds, from the
 * state into a scratch state on the stack and back. Lanes 1, 2, 8, 12, 17 and 20 are held
 * complemented between rounds (flipped on entry, restored on exit), which turns chi's
 * a ^ (~b & c) into one AND or OR per lane with a few NOTs per round.
 *
 * void qel_lc_keccak_f1600_asm(uint64_t A[25], const uint64_t round_constants[24])
 *   A: %rdi, round_constants: %rsi
 */

	.text
	.globl	qel_lc_keccak_f1600_asm
	.hidden	qel_lc_keccak_f1600_asm
	.type	qel_lc_keccak_f1600_asm, @function
	.p2align 4
qel_lc_keccak_f1600_asm:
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
	subq	$200, %rsp
	.cfi_adjust_cfa_offset 200
	notq 8(%rdi)
	notq 16(%rdi)
	notq 64(%rdi)
	notq 96(%rdi)
	notq 136(%rdi)
	notq 160(%rdi)
	leaq	192(%rsi), %r15
.Lkeccak_pass:
	/* theta: column parities */
	movq 0(%rdi), %rax
	xorq 40(%rdi), %rax
	xorq 80(%rdi), %rax
	xorq 120(%rdi), %rax
	xorq 160(%rdi), %rax
	movq 8(%rdi), %rbx
	xorq 48(%rdi), %rbx
	xorq 88(%rdi), %rbx
	xorq 128(%rdi), %rbx
	xorq 168(%rdi), %rbx
	movq 16(%rdi), %rcx
	xorq 56(%rdi), %rcx
	xorq 96(%rdi), %rcx
	xorq 136(%rdi), %rcx
	xorq 176(%rdi), %rcx
	movq 24(%rdi), %rdx
	xorq 64(%rdi), %rdx
	xorq 104(%rdi), %rdx
	xorq 144(%rdi), %rdx
	xorq 184(%rdi), %rdx
	movq 32(%rdi), %rbp
	xorq 72(%rdi), %rbp
	xorq 112(%rdi), %rbp
	xorq 152(%rdi), %rbp
	xorq 192(%rdi), %rbp
	movq %rbx, %r8
	rolq $1, %r8
	xorq %rbp, %r8
	movq %rcx, %r9
	rolq $1, %r9
	xorq %rax, %r9
	movq %rdx, %r10
	rolq $1, %r10
	xorq %rbx, %r10
	movq %rbp, %r11
	rolq $1, %r11
	xorq %rcx, %r11
	movq %rax, %r12
	rolq $1, %r12
	xorq %rdx, %r12
	/* plane 0: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 0(%rdi), %rax
	xorq %r8, %rax
	movq 48(%rdi), %rbx
	xorq %r9, %rbx
	rolq $44, %rbx
	movq 96(%rdi), %rcx
	xorq %r10, %rcx
	rolq $43, %rcx
	movq 144(%rdi), %rdx
	xorq %r11, %rdx
	rolq $21, %rdx
	movq 192(%rdi), %rbp
	xorq %r12, %rbp
	rolq $14, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	xorq 0(%rsi), %r13
	movq %r13, 0(%rsp)
	movq %rcx, %r13
	notq %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 8(%rsp)
	movq %rdx, %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 16(%rsp)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 24(%rsp)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 32(%rsp)
	/* plane 1: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 24(%rdi), %rax
	xorq %r11, %rax
	rolq $28, %rax
	movq 72(%rdi), %rbx
	xorq %r12, %rbx
	rolq $20, %rbx
	movq 80(%rdi), %rcx
	xorq %r8, %rcx
	rolq $3, %rcx
	movq 128(%rdi), %rdx
	xorq %r9, %rdx
	rolq $45, %rdx
	movq 176(%rdi), %rbp
	xorq %r10, %rbp
	rolq $61, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 40(%rsp)
	movq %rcx, %r13
	andq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 48(%rsp)
	movq %rdx, %r13
	movq %rbp, %r14
	notq %r14
	orq %r14, %r13
	xorq %rcx, %r13
	movq %r13, 56(%rsp)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 64(%rsp)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 72(%rsp)
	/* plane 2: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 8(%rdi), %rax
	xorq %r9, %rax
	rolq $1, %rax
	movq 56(%rdi), %rbx
	xorq %r10, %rbx
	rolq $6, %rbx
	movq 104(%rdi), %rcx
	xorq %r11, %rcx
	rolq $25, %rcx
	movq 152(%rdi), %rdx
	xorq %r12, %rdx
	rolq $8, %rdx
	movq 160(%rdi), %rbp
	xorq %r8, %rbp
	rolq $18, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 80(%rsp)
	movq %rcx, %r13
	andq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 88(%rsp)
	movq %rdx, %r13
	notq %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 96(%rsp)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	notq %r13
	movq %r13, 104(%rsp)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 112(%rsp)
	/* plane 3: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 32(%rdi), %rax
	xorq %r12, %rax
	rolq $27, %rax
	movq 40(%rdi), %rbx
	xorq %r8, %rbx
	rolq $36, %rbx
	movq 88(%rdi), %rcx
	xorq %r9, %rcx
	rolq $10, %rcx
	movq 136(%rdi), %rdx
	xorq %r10, %rdx
	rolq $15, %rdx
	movq 184(%rdi), %rbp
	xorq %r11, %rbp
	rolq $56, %rbp
	movq %rbx, %r13
	andq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 120(%rsp)
	movq %rcx, %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 128(%rsp)
	movq %rdx, %r13
	notq %r13
	orq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 136(%rsp)
	movq %rbp, %r13
	andq %rax, %r13
	xorq %rdx, %r13
	notq %r13
	movq %r13, 144(%rsp)
	movq %rax, %r13
	orq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 152(%rsp)
	/* plane 4: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 16(%rdi), %rax
	xorq %r10, %rax
	rolq $62, %rax
	movq 64(%rdi), %rbx
	xorq %r11, %rbx
	rolq $55, %rbx
	movq 112(%rdi), %rcx
	xorq %r12, %rcx
	rolq $39, %rcx
	movq 120(%rdi), %rdx
	xorq %r8, %rdx
	rolq $41, %rdx
	movq 168(%rdi), %rbp
	xorq %r9, %rbp
	rolq $2, %rbp
	movq %rbx, %r13
	notq %r13
	andq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 160(%rsp)
	movq %rcx, %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	notq %r13
	movq %r13, 168(%rsp)
	movq %rdx, %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 176(%rsp)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 184(%rsp)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 192(%rsp)
	/* second round of the pass: back from the scratch state */
	/* theta: column parities */
	movq 0(%rsp), %rax
	xorq 40(%rsp), %rax
	xorq 80(%rsp), %rax
	xorq 120(%rsp), %rax
	xorq 160(%rsp), %rax
	movq 8(%rsp), %rbx
	xorq 48(%rsp), %rbx
	xorq 88(%rsp), %rbx
	xorq 128(%rsp), %rbx
	xorq 168(%rsp), %rbx
	movq 16(%rsp), %rcx
	xorq 56(%rsp), %rcx
	xorq 96(%rsp), %rcx
	xorq 136(%rsp), %rcx
	xorq 176(%rsp), %rcx
	movq 24(%rsp), %rdx
	xorq 64(%rsp), %rdx
	xorq 104(%rsp), %rdx
	xorq 144(%rsp), %rdx
	xorq 184(%rsp), %rdx
	movq 32(%rsp), %rbp
	xorq 72(%rsp), %rbp
	xorq 112(%rsp), %rbp
	xorq 152(%rsp), %rbp
	xorq 192(%rsp), %rbp
	movq %rbx, %r8
	rolq $1, %r8
	xorq %rbp, %r8
	movq %rcx, %r9
	rolq $1, %r9
	xorq %rax, %r9
	movq %rdx, %r10
	rolq $1, %r10
	xorq %rbx, %r10
	movq %rbp, %r11
	rolq $1, %r11
	xorq %rcx, %r11
	movq %rax, %r12
	rolq $1, %r12
	xorq %rdx, %r12
	/* plane 0: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 0(%rsp), %rax
	xorq %r8, %rax
	movq 48(%rsp), %rbx
	xorq %r9, %rbx
	rolq $44, %rbx
	movq 96(%rsp), %rcx
	xorq %r10, %rcx
	rolq $43, %rcx
	movq 144(%rsp), %rdx
	xorq %r11, %rdx
	rolq $21, %rdx
	movq 192(%rsp), %rbp
	xorq %r12, %rbp
	rolq $14, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	xorq 8(%rsi), %r13
	movq %r13, 0(%rdi)
	movq %rcx, %r13
	notq %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 8(%rdi)
	movq %rdx, %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 16(%rdi)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 24(%rdi)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 32(%rdi)
	/* plane 1: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 24(%rsp), %rax
	xorq %r11, %rax
	rolq $28, %rax
	movq 72(%rsp), %rbx
	xorq %r12, %rbx
	rolq $20, %rbx
	movq 80(%rsp), %rcx
	xorq %r8, %rcx
	rolq $3, %rcx
	movq 128(%rsp), %rdx
	xorq %r9, %rdx
	rolq $45, %rdx
	movq 176(%rsp), %rbp
	xorq %r10, %rbp
	rolq $61, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 40(%rdi)
	movq %rcx, %r13
	andq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 48(%rdi)
	movq %rdx, %r13
	movq %rbp, %r14
	notq %r14
	orq %r14, %r13
	xorq %rcx, %r13
	movq %r13, 56(%rdi)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 64(%rdi)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 72(%rdi)
	/* plane 2: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 8(%rsp), %rax
	xorq %r9, %rax
	rolq $1, %rax
	movq 56(%rsp), %rbx
	xorq %r10, %rbx
	rolq $6, %rbx
	movq 104(%rsp), %rcx
	xorq %r11, %rcx
	rolq $25, %rcx
	movq 152(%rsp), %rdx
	xorq %r12, %rdx
	rolq $8, %rdx
	movq 160(%rsp), %rbp
	xorq %r8, %rbp
	rolq $18, %rbp
	movq %rbx, %r13
	orq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 80(%rdi)
	movq %rcx, %r13
	andq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 88(%rdi)
	movq %rdx, %r13
	notq %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 96(%rdi)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	notq %r13
	movq %r13, 104(%rdi)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 112(%rdi)
	/* plane 3: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 32(%rsp), %rax
	xorq %r12, %rax
	rolq $27, %rax
	movq 40(%rsp), %rbx
	xorq %r8, %rbx
	rolq $36, %rbx
	movq 88(%rsp), %rcx
	xorq %r9, %rcx
	rolq $10, %rcx
	movq 136(%rsp), %rdx
	xorq %r10, %rdx
	rolq $15, %rdx
	movq 184(%rsp), %rbp
	xorq %r11, %rbp
	rolq $56, %rbp
	movq %rbx, %r13
	andq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 120(%rdi)
	movq %rcx, %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	movq %r13, 128(%rdi)
	movq %rdx, %r13
	notq %r13
	orq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 136(%rdi)
	movq %rbp, %r13
	andq %rax, %r13
	xorq %rdx, %r13
	notq %r13
	movq %r13, 144(%rdi)
	movq %rax, %r13
	orq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 152(%rdi)
	/* plane 4: theta, rho and pi into B, then chi (and iota on lane 0) */
	movq 16(%rsp), %rax
	xorq %r10, %rax
	rolq $62, %rax
	movq 64(%rsp), %rbx
	xorq %r11, %rbx
	rolq $55, %rbx
	movq 112(%rsp), %rcx
	xorq %r12, %rcx
	rolq $39, %rcx
	movq 120(%rsp), %rdx
	xorq %r8, %rdx
	rolq $41, %rdx
	movq 168(%rsp), %rbp
	xorq %r9, %rbp
	rolq $2, %rbp
	movq %rbx, %r13
	notq %r13
	andq %rcx, %r13
	xorq %rax, %r13
	movq %r13, 160(%rdi)
	movq %rcx, %r13
	orq %rdx, %r13
	xorq %rbx, %r13
	notq %r13
	movq %r13, 168(%rdi)
	movq %rdx, %r13
	andq %rbp, %r13
	xorq %rcx, %r13
	movq %r13, 176(%rdi)
	movq %rbp, %r13
	orq %rax, %r13
	xorq %rdx, %r13
	movq %r13, 184(%rdi)
	movq %rax, %r13
	andq %rbx, %r13
	xorq %rbp, %r13
	movq %r13, 192(%rdi)
	addq	$16, %rsi
	cmpq	%r15, %rsi
	jne	.Lkeccak_pass
	notq 8(%rdi)
	notq 16(%rdi)
	notq 64(%rdi)
	notq 96(%rdi)
	notq 136(%rdi)
	notq 160(%rdi)
	/* the scratch state held key-dependent lanes: clear it */
	xorl	%eax, %eax
	movq	%rsp, %r13
	movl	$25, %ecx
.Lkeccak_wipe:
	movq	%rax, (%r13)
	addq	$8, %r13
	decl	%ecx
	jnz	.Lkeccak_wipe
	addq	$200, %rsp
	.cfi_adjust_cfa_offset -200
	popq	%r15
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r15
	popq	%r14
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r14
	popq	%r13
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r13
	popq	%r12
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r12
	popq	%rbp
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbp
	popq	%rbx
	.cfi_adjust_cfa_offset -8
	.cfi_restore %rbx
	ret
	.cfi_endproc
	.size	qel_lc_keccak_f1600_asm, .-qel_lc_keccak_f1600_asm

	.section .note.GNU-stack,"",@progbits
