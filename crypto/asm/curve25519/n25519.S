/*
 * Arithmetic modulo the edwards25519 group order n = 2^252 + c, c = 0x14def9dea2f79cd65812631a5cf5d3ed
 * (125 bits), so that 2^252 = -c (mod n):
 *
 *   void qel_lc_n25519_reduce_512(uint64_t out[4], uint64_t k, const uint64_t *x);
 *       out = x mod n for x of k limbs (any k); one form, it needs no MULX.
 *   void qel_lc_n25519_madd_adx(uint64_t out[4], const uint64_t x[4], const uint64_t y[4],
 *                               const uint64_t c[4]);
 *   void qel_lc_n25519_madd_plain(...);
 *       out = (x y + c) mod n for any four-limb x, y, c.
 *
 * All results are canonical, and out may be the same buffer as any input: out is written only
 * after every input limb has been read.
 *
 * Reduction works on a window of four limbs (r8..r11) with two steps. The top step takes
 * q = the window's top four bits and subtracts q n; the shift-in step moves the next lower limb in,
 * reads the quotient digit q from the 64 bits above bit 252 and subtracts q n. Either way q c is a
 * three-limb product of two multiplications, and a borrow adds n back once through a mask: no
 * division, no estimate, no correction loop. Constant time: the only branch is the loop over the
 * public limb count of n25519_reduce_512.
 */

#include "kernel_frame.inc"
#include "n25519_ops.inc"

	.text

/* ------------------------------------------------------------------------ reduce_512 */

	kernel_entry qel_lc_n25519_reduce_512
	kernel_push
	movq	%rdx, %r15			/* x */
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	cmpq	$4, %rsi
	jae	.Lreduce_long
	/* fewer than four limbs: the value is below 2^192 < n */
	testq	%rsi, %rsi
	jz	.Lreduce_store
	movq	(%r15), %r8
	cmpq	$1, %rsi
	je	.Lreduce_store
	movq	8(%r15), %r9
	cmpq	$2, %rsi
	je	.Lreduce_store
	movq	16(%r15), %r10
	jmp	.Lreduce_store
.Lreduce_long:
	movq	-32(%r15,%rsi,8), %r8
	movq	-24(%r15,%rsi,8), %r9
	movq	-16(%r15,%rsi,8), %r10
	movq	-8(%r15,%rsi,8), %r11
	n25519_top
	subq	$4, %rsi
	jz	.Lreduce_store
.Lreduce_loop:
	movq	-8(%r15,%rsi,8), %rbp
	n25519_shift_in %rbp
	decq	%rsi
	jnz	.Lreduce_loop
.Lreduce_store:
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	kernel_pop
	ret
	kernel_end qel_lc_n25519_reduce_512

/* ------------------------------------------------------------------------ madd */

/* Frame of the multiply-add: the eight-limb value x y + c, then the out pointer. */
#define PROD 0
#define MOUTP 64
#define MFRAME 72

/* MULX member: one row, limb y_j (in %rdx) times x (at %rsi), added into z0..z3 with the low
 * words on the ADCX chain and the high words on the ADOX chain; z4 is new. %rcx is 0. */
.macro n25519_mulx_row z0, z1, z2, z3, z4
	xorl	%ecx, %ecx
	mulxq	(%rsi), %rax, %rbx
	adcxq	%rax, \z0
	adoxq	%rbx, \z1
	mulxq	8(%rsi), %rax, %rbx
	adcxq	%rax, \z1
	adoxq	%rbx, \z2
	mulxq	16(%rsi), %rax, %rbx
	adcxq	%rax, \z2
	adoxq	%rbx, \z3
	mulxq	24(%rsi), %rax, \z4
	adcxq	%rax, \z3
	adoxq	%rcx, \z4
	adcxq	%rcx, \z4
.endm

/* Plain member: add x_i y_j (x at %rsi, y at %rbp) into the column accumulator (lo, mid, hi). */
.macro n25519_mulq_acc i, j, lo, mid, hi
	movq	8*\i(%rsi), %rax
	mulq	8*\j(%rbp)
	addq	%rax, \lo
	adcq	%rdx, \mid
	adcq	$0, \hi
.endm

/* Plain member: add x_0 y_j + c_j (c at %rcx); that sum fits in two words. */
.macro n25519_mulq_acc_c j, lo, mid, hi
	movq	(%rsi), %rax
	mulq	8*\j(%rbp)
	addq	8*\j(%rcx), %rax
	adcq	$0, %rdx
	addq	%rax, \lo
	adcq	%rdx, \mid
	adcq	$0, \hi
.endm

.macro n25519_madd name
	kernel_entry \name
	kernel_prologue MFRAME
	movq	%rdi, MOUTP(%rsp)
	movq	%rdx, %rbp			/* y */
.if ADX
	/* the accumulator starts as c; four rows, one per limb of y */
	movq	(%rcx), %r8
	movq	8(%rcx), %r9
	movq	16(%rcx), %r10
	movq	24(%rcx), %r11
	xorl	%r12d, %r12d
	movq	(%rbp), %rdx
	n25519_mulx_row %r8, %r9, %r10, %r11, %r12
	movq	8(%rbp), %rdx
	n25519_mulx_row %r9, %r10, %r11, %r12, %r13
	movq	16(%rbp), %rdx
	n25519_mulx_row %r10, %r11, %r12, %r13, %r14
	movq	24(%rbp), %rdx
	n25519_mulx_row %r11, %r12, %r13, %r14, %r15
.else
	/* column by column; c_j enters column j with x_0 y_j */
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	n25519_mulq_acc_c 0, %r8, %r9, %r10
	xorl	%r11d, %r11d
	n25519_mulq_acc_c 1, %r9, %r10, %r11
	n25519_mulq_acc 1, 0, %r9, %r10, %r11
	xorl	%r12d, %r12d
	n25519_mulq_acc_c 2, %r10, %r11, %r12
	n25519_mulq_acc 1, 1, %r10, %r11, %r12
	n25519_mulq_acc 2, 0, %r10, %r11, %r12
	xorl	%r13d, %r13d
	n25519_mulq_acc_c 3, %r11, %r12, %r13
	n25519_mulq_acc 1, 2, %r11, %r12, %r13
	n25519_mulq_acc 2, 1, %r11, %r12, %r13
	n25519_mulq_acc 3, 0, %r11, %r12, %r13
	xorl	%r14d, %r14d
	n25519_mulq_acc 1, 3, %r12, %r13, %r14
	n25519_mulq_acc 2, 2, %r12, %r13, %r14
	n25519_mulq_acc 3, 1, %r12, %r13, %r14
	xorl	%r15d, %r15d
	n25519_mulq_acc 2, 3, %r13, %r14, %r15
	n25519_mulq_acc 3, 2, %r13, %r14, %r15
	movq	24(%rsi), %rax
	mulq	24(%rbp)
	addq	%rax, %r14
	adcq	%rdx, %r15
.endif
	movq	%r8, PROD(%rsp)
	movq	%r9, PROD+8(%rsp)
	movq	%r10, PROD+16(%rsp)
	movq	%r11, PROD+24(%rsp)
	movq	%r12, %r8
	movq	%r13, %r9
	movq	%r14, %r10
	movq	%r15, %r11
	n25519_top
	n25519_shift_in PROD+24(%rsp)
	n25519_shift_in PROD+16(%rsp)
	n25519_shift_in PROD+8(%rsp)
	n25519_shift_in PROD(%rsp)
	movq	MOUTP(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	/* the epilogue clears the frame, which held the product of the secret operands */
	kernel_epilogue MFRAME
	kernel_end \name
.endm

.set ADX, 1
	n25519_madd qel_lc_n25519_madd_adx
.set ADX, 0
	n25519_madd qel_lc_n25519_madd_plain

	.section .note.GNU-stack, "", @progbits
