// Montgomery multiplication building blocks with MULX and two independent carry chains (ADCX on
// CF, ADOX on OF). Loop control uses LEA and JRCXZ, which leave both carry flags alone. Every
// instruction sequence depends only on the word counts, never on the values.

#if defined(__x86_64__) && defined(__ELF__)

// One word of a multiply-accumulate block: lo/hi registers alternate so that the previous high
// word is always at hand. (%rdi)[off] += lo(a[off] * rdx) + previous high, on both carry chains.
.macro MUL_ADD_WORD off, hi_prev, hi_new
	mulxq	\off(%rsi), %r10, \hi_new
	adcxq	\off(%rdi), %r10
	adoxq	\hi_prev, %r10
	movq	%r10, \off(%rdi)
.endm

// One multiply-accumulate row over n words (n a multiple of 4, at least 8):
// (%rdi)[0..n) += (%rsi)[0..n) * %rdx, with %rbx = n / 8 and %r8 = 1 when n mod 8 = 4, else 0.
// Leaves the carry word in %rax and %rdi one past the row. Clobbers %rcx, %rsi, %r9-%r11.
.macro MUL_ADD_ROW
	movq	%r8, %rcx
	xorl	%r9d, %r9d		// previous high word; clears CF and OF
	jrcxz	3f
	MUL_ADD_WORD 0, %r9, %r11
	MUL_ADD_WORD 8, %r11, %r9
	MUL_ADD_WORD 16, %r9, %r11
	MUL_ADD_WORD 24, %r11, %r9
	leaq	32(%rsi), %rsi
	leaq	32(%rdi), %rdi
3:
	movq	%rbx, %rcx
1:
	MUL_ADD_WORD 0, %r9, %r11
	MUL_ADD_WORD 8, %r11, %r9
	MUL_ADD_WORD 16, %r9, %r11
	MUL_ADD_WORD 24, %r11, %r9
	MUL_ADD_WORD 32, %r9, %r11
	MUL_ADD_WORD 40, %r11, %r9
	MUL_ADD_WORD 48, %r9, %r11
	MUL_ADD_WORD 56, %r11, %r9
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	2f
	jmp	1b
2:
	movl	$0, %eax
	movl	$0, %r10d
	adcxq	%r9, %rax		// last high word plus CF
	adoxq	%r10, %rax		// plus OF
.endm

.text

// void qel_lc_bn_mont_mul_4x_adx_core(uint64_t* t, const uint64_t* a, const uint64_t* b,
//                                     const uint64_t* np, uint64_t n0, size_t n)
// The interleaved Montgomery product on a sliding window: t holds 2n + 2 zero words; row i adds
// a * b[i] and then m * np (m = t[i] * n0) at t + i, each carry word landing in t[i + n] with its
// carry in t[i + n + 1]. The result is t[n .. 2n]. n is a multiple of 4, at least 8.
.globl qel_lc_bn_mont_mul_4x_adx_core
.hidden qel_lc_bn_mont_mul_4x_adx_core
.type qel_lc_bn_mont_mul_4x_adx_core,@function
.p2align 5
qel_lc_bn_mont_mul_4x_adx_core:
.cfi_startproc
	endbr64
	pushq	%rbx
.cfi_adjust_cfa_offset 8
	pushq	%rbp
.cfi_adjust_cfa_offset 8
	pushq	%r12
.cfi_adjust_cfa_offset 8
	pushq	%r13
.cfi_adjust_cfa_offset 8
	pushq	%r14
.cfi_adjust_cfa_offset 8
	pushq	%r15
.cfi_adjust_cfa_offset 8
	movq	%rdi, %r12		// window of row i
	movq	%rsi, %r13		// a
	movq	%rdx, %r14		// b[i]
	movq	%rcx, %r15		// np
	movq	%r8, %rbp		// n0
	leaq	(%r14,%r9,8), %rax
	pushq	%rax			// end of b
.cfi_adjust_cfa_offset 8
	movq	%r9, %rbx
	shrq	$3, %rbx		// eight-word blocks per row
	movq	%r9, %r8
	shrq	$2, %r8
	andq	$1, %r8			// one four-word block when n mod 8 = 4
.Lmul_row:
	movq	(%r14), %rdx
	movq	%r12, %rdi
	movq	%r13, %rsi
	MUL_ADD_ROW
	addq	%rax, (%rdi)
	adcq	$0, 8(%rdi)
	movq	(%r12), %rdx
	imulq	%rbp, %rdx		// m = t[i] * n0
	movq	%r12, %rdi
	movq	%r15, %rsi
	MUL_ADD_ROW
	addq	%rax, (%rdi)
	adcq	$0, 8(%rdi)
	leaq	8(%r12), %r12
	leaq	8(%r14), %r14
	cmpq	(%rsp), %r14
	jne	.Lmul_row
	popq	%rax
.cfi_adjust_cfa_offset -8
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
.size qel_lc_bn_mont_mul_4x_adx_core, .-qel_lc_bn_mont_mul_4x_adx_core

// uint64_t qel_lc_bn_mont_reduce_4x_adx_core(uint64_t* t, const uint64_t* np, uint64_t n0, size_t n)
// Word-by-word Montgomery reduction of the 2n words at t: row i adds m * np at t + i with
// m = t[i] * n0 and adds the row's carry word plus the running carry into t[i + n]. Returns the
// final carry; the reduced value is (carry, t[n .. 2n)). n is a multiple of 4, at least 8.
.globl qel_lc_bn_mont_reduce_4x_adx_core
.hidden qel_lc_bn_mont_reduce_4x_adx_core
.type qel_lc_bn_mont_reduce_4x_adx_core,@function
.p2align 5
qel_lc_bn_mont_reduce_4x_adx_core:
.cfi_startproc
	endbr64
	pushq	%rbx
.cfi_adjust_cfa_offset 8
	pushq	%rbp
.cfi_adjust_cfa_offset 8
	pushq	%r12
.cfi_adjust_cfa_offset 8
	pushq	%r13
.cfi_adjust_cfa_offset 8
	pushq	%r14
.cfi_adjust_cfa_offset 8
	pushq	%r15
.cfi_adjust_cfa_offset 8
	movq	%rdi, %r12		// window of row i
	movq	%rsi, %r15		// np
	movq	%rdx, %rbp		// n0
	movq	%rcx, %r13		// rows left
	movq	%rcx, %rbx
	shrq	$3, %rbx		// eight-word blocks per row
	movq	%rcx, %r8
	shrq	$2, %r8
	andq	$1, %r8			// one four-word block when n mod 8 = 4
	xorl	%r14d, %r14d		// running carry
.Lreduce_row:
	movq	(%r12), %rdx
	imulq	%rbp, %rdx		// m = t[i] * n0
	movq	%r12, %rdi
	movq	%r15, %rsi
	MUL_ADD_ROW
	movq	(%rdi), %r11
	xorl	%r10d, %r10d
	addq	%rax, %r11
	adcq	$0, %r10
	addq	%r14, %r11
	adcq	$0, %r10
	movq	%r11, (%rdi)
	movq	%r10, %r14
	leaq	8(%r12), %r12
	decq	%r13
	jnz	.Lreduce_row
	movq	%r14, %rax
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
.size qel_lc_bn_mont_reduce_4x_adx_core, .-qel_lc_bn_mont_reduce_4x_adx_core

// void qel_lc_bn_sqr_adx_core(uint64_t* t, const uint64_t* a, size_t n)
// The square of a into t (2n words, zero on entry). First the cross products: for i = 0 .. n - 2,
// t[2i+1 .. n+i) += a[i+1 .. n) * a[i] and t[n+i] = the row's carry word, each row running its
// (length mod 4) lowest words one at a time, then four-word blocks. Then t = 2 t + the squares of
// the words. n is at least 2.
.globl qel_lc_bn_sqr_adx_core
.hidden qel_lc_bn_sqr_adx_core
.type qel_lc_bn_sqr_adx_core,@function
.p2align 5
qel_lc_bn_sqr_adx_core:
.cfi_startproc
	endbr64
	pushq	%rbx
.cfi_adjust_cfa_offset 8
	pushq	%r12
.cfi_adjust_cfa_offset 8
	pushq	%r13
.cfi_adjust_cfa_offset 8
	pushq	%r14
.cfi_adjust_cfa_offset 8
	pushq	%rbp
.cfi_adjust_cfa_offset 8
	pushq	%r15
.cfi_adjust_cfa_offset 8
	movq	%rdi, %rbp		// t
	movq	%rsi, %r15		// a
	leaq	8(%rdi), %r12		// start of row i: t + 2i + 1
	movq	%rsi, %r13		// a + i
	leaq	-1(%rdx), %r14		// row length n - 1 - i
	leaq	(%rdi,%rdx,8), %rbx	// where row i's carry goes: t + n + i
.Lcross_row:
	movq	(%r13), %rdx		// a[i]
	leaq	8(%r13), %rsi
	movq	%r12, %rdi
	movq	%r14, %r8
	movq	%r14, %rcx
	andq	$3, %rcx
	shrq	$2, %r8
	xorl	%r9d, %r9d		// clears CF and OF
	jrcxz	.Lcross_singles_done
.Lcross_single:
	mulxq	0(%rsi), %r10, %r11
	adcxq	0(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 0(%rdi)
	movq	%r11, %r9
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	.Lcross_singles_done
	jmp	.Lcross_single
.Lcross_singles_done:
	movq	%r8, %rcx
	jrcxz	.Lcross_row_done
.Lcross_block:
	mulxq	0(%rsi), %r10, %r11
	adcxq	0(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 0(%rdi)
	mulxq	8(%rsi), %r10, %r9
	adcxq	8(%rdi), %r10
	adoxq	%r11, %r10
	movq	%r10, 8(%rdi)
	mulxq	16(%rsi), %r10, %r11
	adcxq	16(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 16(%rdi)
	mulxq	24(%rsi), %r10, %r9
	adcxq	24(%rdi), %r10
	adoxq	%r11, %r10
	movq	%r10, 24(%rdi)
	leaq	32(%rsi), %rsi
	leaq	32(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	.Lcross_row_done
	jmp	.Lcross_block
.Lcross_row_done:
	movl	$0, %eax
	movl	$0, %r10d
	adcxq	%r9, %rax
	adoxq	%r10, %rax
	movq	%rax, (%rbx)
	leaq	16(%r12), %r12
	leaq	8(%r13), %r13
	leaq	8(%rbx), %rbx
	decq	%r14
	jnz	.Lcross_row

	// t = 2 t + the squares of a's words: doubling is t + t on the CF chain, the squares go in on
	// the OF chain. The sum fits 2n words, so both chains end clear.
	movq	%r13, %rcx		// a + n - 1 after the rows
	subq	%r15, %rcx
	shrq	$3, %rcx
	incq	%rcx			// n
	movq	%r15, %rsi		// a
	movq	%rbp, %rdi		// t
	xorl	%r9d, %r9d		// clears CF and OF
.Ldouble:
	movq	0(%rsi), %rdx
	mulxq	%rdx, %r10, %r11
	movq	0(%rdi), %r8
	adcxq	%r8, %r8
	adoxq	%r10, %r8
	movq	%r8, 0(%rdi)
	movq	8(%rdi), %r8
	adcxq	%r8, %r8
	adoxq	%r11, %r8
	movq	%r8, 8(%rdi)
	leaq	8(%rsi), %rsi
	leaq	16(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	.Ldouble_done
	jmp	.Ldouble
.Ldouble_done:
	popq	%r15
.cfi_adjust_cfa_offset -8
	popq	%rbp
.cfi_adjust_cfa_offset -8
	popq	%r14
.cfi_adjust_cfa_offset -8
	popq	%r13
.cfi_adjust_cfa_offset -8
	popq	%r12
.cfi_adjust_cfa_offset -8
	popq	%rbx
.cfi_adjust_cfa_offset -8
	ret
.cfi_endproc
.size qel_lc_bn_sqr_adx_core, .-qel_lc_bn_sqr_adx_core

#endif

.section .note.GNU-stack,"",@progbits
