/*
 * The P-256 kernels under the elliptic-curve layer's P-256 method. Each entry reads the CPU
 * capability vector on every call and runs its matching body: the MULX/ADCX/ADOX body when the
 * vector has BMI2 and ADX, else the MUL/ADC body; the selects run their AVX2 body when it has AVX2,
 * else their SSE2 body (the features as crypto/cpu/features.def names them). The bodies of one
 * routine give identical results.
 *
 *   void qel_lc_p256_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
 *   void qel_lc_p256_montsqr(uint64_t r[4], const uint64_t a[4]);
 *   void qel_lc_p256_field_neg(uint64_t r[4], const uint64_t a[4]);
 *   void qel_lc_p256_order_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
 *   void qel_lc_p256_order_montsqr_n(uint64_t r[4], const uint64_t a[4], uint64_t count);
 *   void qel_lc_p256_point_double(uint64_t r[12], const uint64_t a[12]);
 *   void qel_lc_p256_point_add(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]);
 *   void qel_lc_p256_point_add_affine(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]);
 *   void qel_lc_p256_select_jacobian(uint64_t out[12], const uint64_t table[16 * 12],
 *                                    uint32_t idx);
 *   void qel_lc_p256_select_affine(uint64_t out[8], const uint64_t table[64 * 8], uint32_t idx);
 *   int qel_lc_p256_order_inverse_vartime(uint64_t out[4], const uint64_t a[4],
 *                                         const uint64_t m[4]);
 *
 * Field values are Montgomery residues below p, order values residues below n; inputs fully
 * reduced, outputs fully reduced; r may be any input. Everything but the inverse, and the one
 * branch of point_add for equal or opposite finite inputs, runs the same instructions and
 * addresses for every value.
 */

/* Field-kernel frame. */
#define KA 0
#define KB 32
#define KZ 64
#define KOUT 96
#define KCOUNT 104
#define KFRAME 112

/* Affine-addition frame. */
#define AA_X1 0
#define AA_Y1 32
#define AA_Z1 64
#define AA_X2 96
#define AA_Y2 128
#define AA_Z1SQR 160
#define AA_U2 192
#define AA_H 224
#define AA_Z1CUB 256
#define AA_Z3 288
#define AA_S2 320
#define AA_R 352
#define AA_HSQR 384
#define AA_RSQR 416
#define AA_HCUB 448
#define AA_V 480
#define AA_T 512
#define AA_X3 544
#define AA_Y3 576
#define AA_OUT 608
#define AA_FRAME 616

/* Inverse frame. */
#define IV_M 0
#define IV_X 32
#define IV_Y 72
#define IV_OUT 112
#define IV_FRAME 120

#include "p256_ops.inc"
#include "crypto/cpu/features_asm.h"

.if .Lqel_lc_cpu_word_bmi2 != .Lqel_lc_cpu_word_adx
.error "BMI2 and ADX are tested with one load"
.endif

	.hidden	qel_lc_cpu_capability_vector

/* ---------------------------------------------------------------- constant pool */

	.section .rodata
	.p2align 5
.Lpool_p:
	.quad	0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000, 0xffffffff00000001
.Lpool_ones:
	.long	1, 1, 1, 1, 1, 1, 1, 1
.Lpool_twos:
	.long	2, 2, 2, 2, 2, 2, 2, 2
.Lpool_threes:
	.long	3, 3, 3, 3, 3, 3, 3, 3
.Lpool_one_mont:
	.quad	0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe
.Lpool_n:
	.quad	0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000
	.p2align 5
.Lpool_k0:
	.quad	0xccd1c8aaee00bc4f

	.text

/* ---------------------------------------------------------------- entries and bodies */

/* An entry that jumps to its MULX body or its plain body. */
.macro k_entry_mulx name
	.globl	qel_lc_\name
	.hidden	qel_lc_\name
	.type	qel_lc_\name, @function
	.p2align 5
qel_lc_\name:
	.cfi_startproc
	endbr64
	movl	qel_lc_cpu_capability_vector+.Lqel_lc_cpu_word_bmi2(%rip), %eax
	andl	$(.Lqel_lc_cpu_mask_bmi2 | .Lqel_lc_cpu_mask_adx), %eax
	cmpl	$(.Lqel_lc_cpu_mask_bmi2 | .Lqel_lc_cpu_mask_adx), %eax
	je	.L\name\()_adx
	jmp	.L\name\()_plain
	.cfi_endproc
	.size	qel_lc_\name, .-qel_lc_\name
.endm

/* An entry that jumps to its AVX2 body or its SSE2 body. */
.macro k_entry_avx2 name
	.globl	qel_lc_\name
	.hidden	qel_lc_\name
	.type	qel_lc_\name, @function
	.p2align 5
qel_lc_\name:
	.cfi_startproc
	endbr64
	testl	$.Lqel_lc_cpu_mask_avx2, qel_lc_cpu_capability_vector+.Lqel_lc_cpu_word_avx2(%rip)
	jnz	.L\name\()_avx2
	jmp	.L\name\()_sse2
	.cfi_endproc
	.size	qel_lc_\name, .-qel_lc_\name
.endm

/* A body on the field-kernel frame: a and b (four words each, b only when nb is 4) are copied in,
 * the operation writes KZ, and KZ is copied to r. */
.macro k_field_body label, nb, op, args:vararg
	.p2align 4
\label:
	.cfi_startproc
	p256_push_callee_saved
	subq	$KFRAME, %rsp
	.cfi_adjust_cfa_offset KFRAME
	movq	%rdi, KOUT(%rsp)
	p256_copy_in KA, %rsi, 4
	.if \nb
	p256_copy_in KB, %rdx, \nb
	.endif
	\op	\args
	movq	KOUT(%rsp), %rdi
	p256_copy_out %rdi, KZ, 4
	addq	$KFRAME, %rsp
	.cfi_adjust_cfa_offset -KFRAME
	p256_pop_callee_saved_ret
	.cfi_endproc
.endm

/* A body that runs one internal point routine of the member (arguments as passed). */
.macro k_point_body label, routine
	.p2align 4
\label:
	.cfi_startproc
	p256_push_callee_saved
	callq	\routine
	p256_pop_callee_saved_ret
	.cfi_endproc
.endm

/* ---------------------------------------------------------------- arithmetic modulo n */

/* z0..z4 += m * (x0, x1, x2, x3), the carries rippling through the words in rest. */
.macro p256_row m, x0, x1, x2, x3, z0, z1, z2, z3, z4, rest:vararg
.if ADX
	movq	\m, %rdx
	xorl	%ecx, %ecx
	mulxq	\x0, %rax, %rbx
	adcxq	%rax, \z0
	adoxq	%rbx, \z1
	mulxq	\x1, %rax, %rbx
	adcxq	%rax, \z1
	adoxq	%rbx, \z2
	mulxq	\x2, %rax, %rbx
	adcxq	%rax, \z2
	adoxq	%rbx, \z3
	mulxq	\x3, %rax, %rbx
	adcxq	%rax, \z3
	adoxq	%rbx, \z4
	adcxq	%rcx, \z4
	.irp r, \rest
	adoxq	%rcx, \r
	adcxq	%rcx, \r
	.endr
.else
	movq	\m, %rcx
	movq	\x0, %rax
	mulq	%rcx
	addq	%rax, \z0
	adcq	$0, %rdx
	movq	%rdx, %rbx
	movq	\x1, %rax
	mulq	%rcx
	addq	%rbx, %rax
	adcq	$0, %rdx
	addq	%rax, \z1
	adcq	$0, %rdx
	movq	%rdx, %rbx
	movq	\x2, %rax
	mulq	%rcx
	addq	%rbx, %rax
	adcq	$0, %rdx
	addq	%rax, \z2
	adcq	$0, %rdx
	movq	%rdx, %rbx
	movq	\x3, %rax
	mulq	%rcx
	addq	%rbx, %rax
	adcq	$0, %rdx
	addq	%rax, \z3
	adcq	%rdx, \z4
	.irp r, \rest
	adcq	$0, \r
	.endr
.endif
.endm

/* One reduction step modulo n on the lowest word w: m = w * k0 mod 2^64 and m * n is added, which
 * clears w. */
.macro p256_ord_red w, z1, z2, z3, z4, rest:vararg
	movq	\w, %rsi
	imulq	.Lpool_k0(%rip), %rsi
	p256_row %rsi, .Lpool_n(%rip), .Lpool_n+8(%rip), .Lpool_n+16(%rip), .Lpool_n+24(%rip), \
		\w, \z1, \z2, \z3, \z4, \rest
.endm

/* r8..r15 (a product below n * 2^256) -> z = (T + m * n) / 2^256 mod n: four reduction steps, then
 * n subtracted unless that borrows (the sum is below 2n). */
.macro p256_ord_reduce z
	xorl	%edi, %edi
	p256_ord_red %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rdi
	p256_ord_red %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rdi
	p256_ord_red %r10, %r11, %r12, %r13, %r14, %r15, %rdi
	p256_ord_red %r11, %r12, %r13, %r14, %r15, %rdi
	movq	%r12, %rax
	movq	%r13, %rbx
	movq	%r14, %rcx
	movq	%r15, %rdx
	subq	.Lpool_n(%rip), %r12
	sbbq	.Lpool_n+8(%rip), %r13
	sbbq	.Lpool_n+16(%rip), %r14
	sbbq	.Lpool_n+24(%rip), %r15
	sbbq	$0, %rdi
	cmovcq	%rax, %r12
	cmovcq	%rbx, %r13
	cmovcq	%rcx, %r14
	cmovcq	%rdx, %r15
	p256_store \z, %r12, %r13, %r14, %r15
.endm

.macro p256_order_montmul z, a, b
	fe_mul_exact \a, \b
	p256_ord_reduce \z
.endm

/* KCOUNT successive squarings of KA into KZ; the count is public. */
.macro p256_order_montsqr_count
	fe_copy4 KZ, KA
.Lord_sqr\@:
	fe_sqr_exact KZ
	p256_ord_reduce KZ
	decq	KCOUNT(%rsp)
	jnz	.Lord_sqr\@
.endm

/* ---------------------------------------------------------------- negation */

	.globl	qel_lc_p256_field_neg
	.hidden	qel_lc_p256_field_neg
	.type	qel_lc_p256_field_neg, @function
	.p2align 5
qel_lc_p256_field_neg:
	.cfi_startproc
	endbr64
	xorl	%eax, %eax
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	subq	(%rsi), %rax
	sbbq	8(%rsi), %rcx
	sbbq	16(%rsi), %rdx
	sbbq	24(%rsi), %r8
	/* a borrow (a != 0): add p */
	sbbq	%r9, %r9
	movl	$0xffffffff, %r10d
	movabsq	$P256_P3, %r11
	andq	%r9, %r10
	andq	%r9, %r11
	addq	%r9, %rax
	adcq	%r10, %rcx
	adcq	$0, %rdx
	adcq	%r11, %r8
	movq	%rax, (%rdi)
	movq	%rcx, 8(%rdi)
	movq	%rdx, 16(%rdi)
	movq	%r8, 24(%rdi)
	ret
	.cfi_endproc
	.size	qel_lc_p256_field_neg, .-qel_lc_p256_field_neg

/* ---------------------------------------------------------------- addition with doubling case */

/* One output coordinate at offset off of (%rdi): the computed one, b's where a is at infinity
 * (%rsi zero), a's where b is (%rdx zero). */
.macro k_take_coordinate off, computed, of_b, of_a
	.set .Lp256_w, 0
	.rept 4
	movq	\computed+.Lp256_w(%rsp), %rax
	testq	%rsi, %rsi
	cmovzq	\of_b+.Lp256_w(%rsp), %rax
	testq	%rdx, %rdx
	cmovzq	\of_a+.Lp256_w(%rsp), %rax
	movq	%rax, \off+.Lp256_w(%rdi)
	.set .Lp256_w, .Lp256_w+8
	.endr
.endm

/* a + b on a PA_ frame: equal finite inputs continue as the doubling of a, opposite ones give 96
 * zero bytes (the one branch, on public outcomes of the caller's protocol), else the computed
 * point with b's coordinates where a is at infinity and a's where b is. */
.macro k_point_add_full double
	subq	$PA_FRAME, %rsp
	.cfi_adjust_cfa_offset PA_FRAME
	movq	%rdi, PA_OUT(%rsp)
	p256_point_add_compute
	p256_nonzero_mask %rsi, PA_Z1
	p256_nonzero_mask %rdx, PA_Z2
	movq	PA_H(%rsp), %rax
	orq	PA_H+8(%rsp), %rax
	orq	PA_H+16(%rsp), %rax
	orq	PA_H+24(%rsp), %rax
	jnz	.Lgeneral\@
	testq	%rsi, %rsi
	jz	.Lgeneral\@
	testq	%rdx, %rdx
	jz	.Lgeneral\@
	movq	PA_R(%rsp), %rax
	orq	PA_R+8(%rsp), %rax
	orq	PA_R+16(%rsp), %rax
	orq	PA_R+24(%rsp), %rax
	movq	PA_OUT(%rsp), %rdi
	jnz	.Lopposite\@
	leaq	PA_X1(%rsp), %rsi
	callq	\double
	jmp	.Ldone\@
.Lopposite\@:
	xorl	%eax, %eax
	.set .Lp256_w, 0
	.rept 12
	movq	%rax, .Lp256_w(%rdi)
	.set .Lp256_w, .Lp256_w+8
	.endr
	jmp	.Ldone\@
.Lgeneral\@:
	movq	PA_OUT(%rsp), %rdi
	k_take_coordinate 0, PA_X3, PA_X2, PA_X1
	k_take_coordinate 32, PA_Y3, PA_Y2, PA_Y1
	k_take_coordinate 64, PA_Z3, PA_Z2, PA_Z1
.Ldone\@:
	addq	$PA_FRAME, %rsp
	.cfi_adjust_cfa_offset -PA_FRAME
.endm


/* ---------------------------------------------------------------- mixed addition */

/* a (Jacobian, %rsi) + b (affine, %rdx, taken with Z2 = 1); b all zero stands for infinity. No
 * equal-input case: callers never pass a = b. */
.macro k_point_add_affine
	subq	$AA_FRAME, %rsp
	.cfi_adjust_cfa_offset AA_FRAME
	movq	%rdi, AA_OUT(%rsp)
	p256_copy_in AA_X1, %rsi, 12
	p256_copy_in AA_X2, %rdx, 8
	p256_montsqr AA_Z1SQR, AA_Z1
	p256_montmul AA_U2, AA_X2, AA_Z1SQR
	p256_sub AA_H, AA_U2, AA_X1
	p256_montmul AA_Z1CUB, AA_Z1SQR, AA_Z1
	p256_montmul AA_Z3, AA_H, AA_Z1
	p256_montmul AA_S2, AA_Y2, AA_Z1CUB
	p256_sub AA_R, AA_S2, AA_Y1
	p256_montsqr AA_HSQR, AA_H
	p256_montsqr AA_RSQR, AA_R
	p256_montmul AA_HCUB, AA_HSQR, AA_H
	p256_montmul AA_V, AA_X1, AA_HSQR
	p256_add AA_T, AA_V, AA_V
	p256_sub AA_X3, AA_RSQR, AA_T
	p256_sub AA_X3, AA_X3, AA_HCUB
	p256_sub AA_T, AA_V, AA_X3
	p256_montmul AA_T, AA_R, AA_T
	p256_montmul AA_Y3, AA_Y1, AA_HCUB
	p256_sub AA_Y3, AA_T, AA_Y3
	/* %rsi: a finite (Z1 nonzero); %rdx: b finite (any of its eight limbs nonzero) */
	p256_nonzero_mask %rsi, AA_Z1
	movq	AA_X2(%rsp), %rdx
	.set .Lp256_w, 8
	.rept 7
	orq	AA_X2+.Lp256_w(%rsp), %rdx
	.set .Lp256_w, .Lp256_w+8
	.endr
	movq	AA_OUT(%rsp), %rdi
	.set .Lp256_w, 0
	.rept 4
	movq	AA_X3+.Lp256_w(%rsp), %rax
	movq	AA_Y3+.Lp256_w(%rsp), %rbx
	movq	AA_Z3+.Lp256_w(%rsp), %rcx
	testq	%rsi, %rsi
	cmovzq	AA_X2+.Lp256_w(%rsp), %rax
	cmovzq	AA_Y2+.Lp256_w(%rsp), %rbx
	cmovzq	.Lpool_one_mont+.Lp256_w(%rip), %rcx
	testq	%rdx, %rdx
	cmovzq	AA_X1+.Lp256_w(%rsp), %rax
	cmovzq	AA_Y1+.Lp256_w(%rsp), %rbx
	cmovzq	AA_Z1+.Lp256_w(%rsp), %rcx
	movq	%rax, .Lp256_w(%rdi)
	movq	%rbx, 32+.Lp256_w(%rdi)
	movq	%rcx, 64+.Lp256_w(%rdi)
	.set .Lp256_w, .Lp256_w+8
	.endr
	addq	$AA_FRAME, %rsp
	.cfi_adjust_cfa_offset -AA_FRAME
.endm

/* ---------------------------------------------------------------- one member's bodies */

.macro k_member sfx
	k_field_body .Lp256_montmul_\sfx, 4, p256_montmul, KZ, KA, KB
	k_field_body .Lp256_montsqr_\sfx, 0, p256_montsqr, KZ, KA
	k_field_body .Lp256_order_montmul_\sfx, 4, p256_order_montmul, KZ, KA, KB

	.p2align 4
.Lp256_order_montsqr_n_\sfx:
	.cfi_startproc
	p256_push_callee_saved
	subq	$KFRAME, %rsp
	.cfi_adjust_cfa_offset KFRAME
	movq	%rdi, KOUT(%rsp)
	movq	%rdx, KCOUNT(%rsp)
	p256_copy_in KA, %rsi, 4
	p256_order_montsqr_count
	movq	KOUT(%rsp), %rdi
	p256_copy_out %rdi, KZ, 4
	addq	$KFRAME, %rsp
	.cfi_adjust_cfa_offset -KFRAME
	p256_pop_callee_saved_ret
	.cfi_endproc

	k_point_body .Lp256_point_double_\sfx, .Lk_double_\sfx

	.p2align 4
.Lp256_point_add_\sfx:
	.cfi_startproc
	p256_push_callee_saved
	k_point_add_full .Lk_double_\sfx
	p256_pop_callee_saved_ret
	.cfi_endproc

	.p2align 4
.Lp256_point_add_affine_\sfx:
	.cfi_startproc
	p256_push_callee_saved
	k_point_add_affine
	p256_pop_callee_saved_ret
	.cfi_endproc

	/* the member's doubling, an internal routine (out %rdi, a %rsi) */
	.p2align 4
.Lk_double_\sfx:
	.cfi_startproc
	p256_point_double_body
	.cfi_endproc
.endm

	k_entry_mulx p256_montmul
	k_entry_mulx p256_montsqr
	k_entry_mulx p256_order_montmul
	k_entry_mulx p256_order_montsqr_n
	k_entry_mulx p256_point_double
	k_entry_mulx p256_point_add
	k_entry_mulx p256_point_add_affine

.set ADX, 1
	k_member adx
.set ADX, 0
	k_member plain

/* ---------------------------------------------------------------- table selection */

	k_entry_avx2 p256_select_jacobian
	k_entry_avx2 p256_select_affine

/* out (%rdi) = entry idx (%edx) of the table at %rsi, counting from 1, or zeros: the SSE2 body
 * for a table of count entries of lanes 16-byte lanes each, one entry per iteration. Every entry
 * is read; it is ANDed with the lane mask (counter == idx) and ORed into the accumulator
 * (%xmm0 up). With prefetch set, each iteration hints the line 255 bytes ahead. */
.macro sel_sse2 label, count, lanes, prefetch
	.p2align 4
\label:
	.cfi_startproc
	movd	%edx, %xmm15
	pshufd	$0, %xmm15, %xmm15
	movdqa	.Lpool_ones(%rip), %xmm13
	movdqa	%xmm13, %xmm14
	.irp i, 0, 1, 2, 3, 4, 5
	.if \i < \lanes
	pxor	%xmm\i, %xmm\i
	.endif
	.endr
	movl	$\count, %eax
.Lloop\@:
	.if \prefetch
	prefetcht0 255(%rsi)
	.endif
	movdqa	%xmm14, %xmm12
	pcmpeqd	%xmm15, %xmm12
	paddd	%xmm13, %xmm14
	.irp i, 0, 1, 2, 3, 4, 5
	.if \i < \lanes
	movdqu	16*\i(%rsi), %xmm6
	pand	%xmm12, %xmm6
	por	%xmm6, %xmm\i
	.endif
	.endr
	addq	$16*\lanes, %rsi
	decl	%eax
	jnz	.Lloop\@
	.irp i, 0, 1, 2, 3, 4, 5
	.if \i < \lanes
	movdqu	%xmm\i, 16*\i(%rdi)
	.endif
	.endr
	ret
	.cfi_endproc
.endm

	sel_sse2 .Lp256_select_jacobian_sse2, 16, 6, 0
	sel_sse2 .Lp256_select_affine_sse2, 64, 4, 1

/* Two entries per iteration, counters 1 and 2 advancing by 2; at most one mask is set, so XOR
 * combines as OR does. */
	.p2align 4
.Lp256_select_jacobian_avx2:
	.cfi_startproc
	vmovd	%edx, %xmm15
	vpbroadcastd %xmm15, %ymm15
	vmovdqa	.Lpool_ones(%rip), %ymm14
	vmovdqa	.Lpool_twos(%rip), %ymm13
	vmovdqa	%ymm13, %ymm12
	vpxor	%ymm0, %ymm0, %ymm0
	vpxor	%ymm1, %ymm1, %ymm1
	vpxor	%ymm2, %ymm2, %ymm2
	movl	$8, %eax
.Lsel_j_avx2_loop:
	vpcmpeqd %ymm15, %ymm14, %ymm11
	vpcmpeqd %ymm15, %ymm13, %ymm10
	vpaddd	%ymm12, %ymm14, %ymm14
	vpaddd	%ymm12, %ymm13, %ymm13
	vpand	0(%rsi), %ymm11, %ymm3
	vpand	32(%rsi), %ymm11, %ymm4
	vpand	64(%rsi), %ymm11, %ymm5
	vpand	96(%rsi), %ymm10, %ymm6
	vpand	128(%rsi), %ymm10, %ymm7
	vpand	160(%rsi), %ymm10, %ymm8
	vpxor	%ymm3, %ymm0, %ymm0
	vpxor	%ymm4, %ymm1, %ymm1
	vpxor	%ymm5, %ymm2, %ymm2
	vpxor	%ymm6, %ymm0, %ymm0
	vpxor	%ymm7, %ymm1, %ymm1
	vpxor	%ymm8, %ymm2, %ymm2
	addq	$192, %rsi
	decl	%eax
	jnz	.Lsel_j_avx2_loop
	vmovdqu	%ymm0, 0(%rdi)
	vmovdqu	%ymm1, 32(%rdi)
	vmovdqu	%ymm2, 64(%rdi)
	vzeroupper
	ret
	.cfi_endproc

/* Three entries per iteration (counters 1, 2, 3 advancing by 3), 21 iterations, then the 64th
 * entry alone under the first counter, which has reached 64. */
	.p2align 4
.Lp256_select_affine_avx2:
	.cfi_startproc
	vmovd	%edx, %xmm15
	vpbroadcastd %xmm15, %ymm15
	vmovdqa	.Lpool_ones(%rip), %ymm14
	vmovdqa	.Lpool_twos(%rip), %ymm13
	vmovdqa	.Lpool_threes(%rip), %ymm12
	vmovdqa	%ymm12, %ymm11
	vpxor	%ymm0, %ymm0, %ymm0
	vpxor	%ymm1, %ymm1, %ymm1
	movl	$21, %eax
.Lsel_a_avx2_loop:
	vpcmpeqd %ymm15, %ymm14, %ymm10
	vpcmpeqd %ymm15, %ymm13, %ymm9
	vpcmpeqd %ymm15, %ymm12, %ymm8
	vpaddd	%ymm11, %ymm14, %ymm14
	vpaddd	%ymm11, %ymm13, %ymm13
	vpaddd	%ymm11, %ymm12, %ymm12
	vpand	0(%rsi), %ymm10, %ymm2
	vpand	32(%rsi), %ymm10, %ymm3
	vpand	64(%rsi), %ymm9, %ymm4
	vpand	96(%rsi), %ymm9, %ymm5
	vpand	128(%rsi), %ymm8, %ymm6
	vpand	160(%rsi), %ymm8, %ymm7
	vpxor	%ymm2, %ymm0, %ymm0
	vpxor	%ymm3, %ymm1, %ymm1
	vpxor	%ymm4, %ymm0, %ymm0
	vpxor	%ymm5, %ymm1, %ymm1
	vpxor	%ymm6, %ymm0, %ymm0
	vpxor	%ymm7, %ymm1, %ymm1
	addq	$192, %rsi
	decl	%eax
	jnz	.Lsel_a_avx2_loop
	vpcmpeqd %ymm15, %ymm14, %ymm10
	vpand	0(%rsi), %ymm10, %ymm2
	vpand	32(%rsi), %ymm10, %ymm3
	vpxor	%ymm2, %ymm0, %ymm0
	vpxor	%ymm3, %ymm1, %ymm1
	vmovdqu	%ymm0, 0(%rdi)
	vmovdqu	%ymm1, 32(%rdi)
	vzeroupper
	ret
	.cfi_endproc

/* ---------------------------------------------------------------- variable-time inverse */

/* The five-word value at slot v (in the IV_ frame) halved modulo m: m added when it is odd, then
 * shifted right one bit. */
.macro iv_halve v
	movq	\v(%rsp), %rax
	andl	$1, %eax
	negq	%rax
	movq	IV_M(%rsp), %r8
	movq	IV_M+8(%rsp), %r9
	movq	IV_M+16(%rsp), %r10
	movq	IV_M+24(%rsp), %r11
	andq	%rax, %r8
	andq	%rax, %r9
	andq	%rax, %r10
	andq	%rax, %r11
	addq	\v(%rsp), %r8
	adcq	\v+8(%rsp), %r9
	adcq	\v+16(%rsp), %r10
	adcq	\v+24(%rsp), %r11
	movq	\v+32(%rsp), %rax
	adcq	$0, %rax
	shrdq	$1, %r9, %r8
	shrdq	$1, %r10, %r9
	shrdq	$1, %r11, %r10
	shrdq	$1, %rax, %r11
	shrq	$1, %rax
	movq	%r8, \v(%rsp)
	movq	%r9, \v+8(%rsp)
	movq	%r10, \v+16(%rsp)
	movq	%r11, \v+24(%rsp)
	movq	%rax, \v+32(%rsp)
.endm

/* slot z += slot s, five words */
.macro iv_add5 z, s
	movq	\s(%rsp), %rax
	addq	%rax, \z(%rsp)
	.set .Lp256_w, 8
	.rept 4
	movq	\s+.Lp256_w(%rsp), %rax
	adcq	%rax, \z+.Lp256_w(%rsp)
	.set .Lp256_w, .Lp256_w+8
	.endr
.endm

/*
 * Binary extended Euclid for an odd m and a < m, with B in %r12..%r15, A in %rbx, %rbp, %rsi,
 * %rdi, X and Y (five words) in the frame, and the invariants X a = B and -Y a = A (mod m).
 * Returns 1 with out = a^-1 mod m in [1, m - 1], or 0 with out untouched when the final A is not 1
 * (a = 0, or a shares a factor with m). An even m, for which the halvings would be wrong (and
 * m = 0 would never end), also returns 0. Variable time: for public values only.
 */
	.globl	qel_lc_p256_order_inverse_vartime
	.hidden	qel_lc_p256_order_inverse_vartime
	.type	qel_lc_p256_order_inverse_vartime, @function
	.p2align 5
qel_lc_p256_order_inverse_vartime:
	.cfi_startproc
	endbr64
	p256_push_callee_saved
	subq	$IV_FRAME, %rsp
	.cfi_adjust_cfa_offset IV_FRAME
	movq	%rdi, IV_OUT(%rsp)
	xorl	%eax, %eax
	testb	$1, (%rdx)
	jz	.Liv_return
	p256_copy_in IV_M, %rdx, 4
	movq	(%rsi), %r12
	movq	8(%rsi), %r13
	movq	16(%rsi), %r14
	movq	24(%rsi), %r15
	movq	(%rdx), %rbx
	movq	8(%rdx), %rbp
	movq	16(%rdx), %rsi
	movq	24(%rdx), %rdi
	xorl	%eax, %eax
	movq	$1, IV_X(%rsp)
	.set .Lp256_w, 8
	.rept 4
	movq	%rax, IV_X+.Lp256_w(%rsp)
	.set .Lp256_w, .Lp256_w+8
	.endr
	.set .Lp256_w, 0
	.rept 5
	movq	%rax, IV_Y+.Lp256_w(%rsp)
	.set .Lp256_w, .Lp256_w+8
	.endr
.Liv_loop:
	movq	%r12, %rax
	orq	%r13, %rax
	orq	%r14, %rax
	orq	%r15, %rax
	jz	.Liv_end
.Liv_halve_b:
	testb	$1, %r12b
	jnz	.Liv_halve_a
	shrdq	$1, %r13, %r12
	shrdq	$1, %r14, %r13
	shrdq	$1, %r15, %r14
	shrq	$1, %r15
	iv_halve IV_X
	jmp	.Liv_halve_b
.Liv_halve_a:
	testb	$1, %bl
	jnz	.Liv_compare
	shrdq	$1, %rbp, %rbx
	shrdq	$1, %rsi, %rbp
	shrdq	$1, %rdi, %rsi
	shrq	$1, %rdi
	iv_halve IV_Y
	jmp	.Liv_halve_a
.Liv_compare:
	/* B >= A: B -= A and X += Y; else A -= B and Y += X */
	movq	%r12, %r8
	movq	%r13, %r9
	movq	%r14, %r10
	movq	%r15, %r11
	subq	%rbx, %r8
	sbbq	%rbp, %r9
	sbbq	%rsi, %r10
	sbbq	%rdi, %r11
	jc	.Liv_a_larger
	movq	%r8, %r12
	movq	%r9, %r13
	movq	%r10, %r14
	movq	%r11, %r15
	iv_add5 IV_X, IV_Y
	jmp	.Liv_loop
.Liv_a_larger:
	subq	%r12, %rbx
	sbbq	%r13, %rbp
	sbbq	%r14, %rsi
	sbbq	%r15, %rdi
	iv_add5 IV_Y, IV_X
	jmp	.Liv_loop
.Liv_end:
	xorl	%eax, %eax
	cmpq	$1, %rbx
	jne	.Liv_return
	orq	%rbp, %rsi
	orq	%rdi, %rsi
	jnz	.Liv_return
	/* reduce Y below m, then out = m - Y */
.Liv_reduce_y:
	movq	IV_Y(%rsp), %r8
	movq	IV_Y+8(%rsp), %r9
	movq	IV_Y+16(%rsp), %r10
	movq	IV_Y+24(%rsp), %r11
	movq	IV_Y+32(%rsp), %r12
	subq	IV_M(%rsp), %r8
	sbbq	IV_M+8(%rsp), %r9
	sbbq	IV_M+16(%rsp), %r10
	sbbq	IV_M+24(%rsp), %r11
	sbbq	$0, %r12
	jc	.Liv_reduced
	movq	%r8, IV_Y(%rsp)
	movq	%r9, IV_Y+8(%rsp)
	movq	%r10, IV_Y+16(%rsp)
	movq	%r11, IV_Y+24(%rsp)
	movq	%r12, IV_Y+32(%rsp)
	jmp	.Liv_reduce_y
.Liv_reduced:
	p256_load IV_M, %r8, %r9, %r10, %r11
	subq	IV_Y(%rsp), %r8
	sbbq	IV_Y+8(%rsp), %r9
	sbbq	IV_Y+16(%rsp), %r10
	sbbq	IV_Y+24(%rsp), %r11
	movq	IV_OUT(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	movl	$1, %eax
.Liv_return:
	addq	$IV_FRAME, %rsp
	.cfi_adjust_cfa_offset -IV_FRAME
	p256_pop_callee_saved_ret
	.cfi_endproc
	.size	qel_lc_p256_order_inverse_vartime, .-qel_lc_p256_order_inverse_vartime

	.section .note.GNU-stack, "", @progbits
