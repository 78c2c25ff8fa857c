// Multiply-accumulate row with MULX and two independent carry chains (ADCX on CF, ADOX on OF):
//   uint64_t qel_lc_bn_mul_add_words_adx(uint64_t* r, const uint64_t* a, size_t n, uint64_t w)
// r[0..n) += a[0..n) * w; returns the carry word. The instruction sequence depends only on n.
// Loop control uses LEA and JRCXZ, which leave both carry flags alone.

#if defined(__x86_64__) && defined(__ELF__)

.text
.globl qel_lc_bn_mul_add_words_adx
.hidden qel_lc_bn_mul_add_words_adx
.type qel_lc_bn_mul_add_words_adx,@function
.p2align 5
qel_lc_bn_mul_add_words_adx:
.cfi_startproc
	endbr64
	movq	%rdx, %r8		// n
	movq	%rcx, %rdx		// w, the implicit MULX operand
	movq	%r8, %rcx
	shrq	$3, %rcx		// eight-word blocks
	andq	$7, %r8			// words after the blocks
	xorl	%r9d, %r9d		// high word of the previous product
	testq	%rcx, %rcx		// clears CF and OF
	jz	.Lblocks_done
.Lblock8:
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
	mulxq	32(%rsi), %r10, %r11
	adcxq	32(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 32(%rdi)
	mulxq	40(%rsi), %r10, %r9
	adcxq	40(%rdi), %r10
	adoxq	%r11, %r10
	movq	%r10, 40(%rdi)
	mulxq	48(%rsi), %r10, %r11
	adcxq	48(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 48(%rdi)
	mulxq	56(%rsi), %r10, %r9
	adcxq	56(%rdi), %r10
	adoxq	%r11, %r10
	movq	%r10, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	.Lblocks_done
	jmp	.Lblock8
.Lblocks_done:
	movq	%r8, %rcx
	jrcxz	.Ldone
.Lword:
	mulxq	0(%rsi), %r10, %r11
	adcxq	0(%rdi), %r10
	adoxq	%r9, %r10
	movq	%r10, 0(%rdi)
	movq	%r11, %r9
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	leaq	-1(%rcx), %rcx
	jrcxz	.Ldone
	jmp	.Lword
.Ldone:
	movl	$0, %eax
	movl	$0, %r10d
	adcxq	%r9, %rax		// the last high word plus CF
	adoxq	%r10, %rax		// plus OF
	ret
.cfi_endproc
.size qel_lc_bn_mul_add_words_adx, .-qel_lc_bn_mul_add_words_adx

#endif

.section .note.GNU-stack,"",@progbits
