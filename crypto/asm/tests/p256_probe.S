/*
 * Test-only entry points around the inline P-256 field operations and the internal point routines
 * of p256/p256_ops.inc, in both members:
 *
 *   void qel_lc_p256_probe_<op>_<member>(uint64_t *out, const uint64_t *a, const uint64_t *b);
 *
 * Field operations copy four limbs of a and b into stack slots and write four limbs to out; the
 * point routines take twelve-limb points and run exactly as inside the scalar multiplication.
 * Linked into tests only.
 */

#define PA 0
#define PB 32
#define PZ 64
#define OUTP 96
#define FRAME 104

#include "../p256/p256_ops.inc"

	.text

.macro p256_probe_enter name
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
.endm

.macro p256_probe_leave
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
.endm

.macro field_probe name, op, args:vararg
	p256_probe_enter \name
	subq	$FRAME, %rsp
	movq	%rdi, OUTP(%rsp)
	p256_copy_in PA, %rsi, 4
	p256_copy_in PB, %rdx, 4
	\op	\args
	movq	OUTP(%rsp), %rdi
	p256_copy_out %rdi, PZ, 4
	addq	$FRAME, %rsp
	p256_probe_leave
	.size	\name, .-\name
.endm

.macro point_probe name, body
	p256_probe_enter \name
	callq	.Lbody\@
	p256_probe_leave
.Lbody\@:
	.cfi_startproc
	\body
	.cfi_endproc
	.size	\name, .-\name
.endm

.macro probes member
	field_probe qel_lc_p256_probe_montmul_\member, p256_montmul, PZ, PA, PB
	field_probe qel_lc_p256_probe_montsqr_\member, p256_montsqr, PZ, PA
	field_probe qel_lc_p256_probe_montsqr_weak_\member, p256_montsqr_weak, PZ, PA
	field_probe qel_lc_p256_probe_add_\member, p256_add, PZ, PA, PB
	field_probe qel_lc_p256_probe_add_weak_\member, p256_add_weak, PZ, PA, PB
	field_probe qel_lc_p256_probe_sub_\member, p256_sub, PZ, PA, PB
	field_probe qel_lc_p256_probe_cmsub_12_9_\member, p256_cmsub, PZ, 12, PA, 9, PB
	field_probe qel_lc_p256_probe_cmsub_4_1_\member, p256_cmsub, PZ, 4, PA, 1, PB
	field_probe qel_lc_p256_probe_cmsub_3_8_\member, p256_cmsub, PZ, 3, PA, 8, PB
	point_probe qel_lc_p256_probe_point_double_\member, p256_point_double_body
	point_probe qel_lc_p256_probe_point_add_\member, p256_point_add_body
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
