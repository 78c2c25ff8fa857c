/*
 * Test-only entry points around the inline field operations of curve25519/fe25519_ops.inc, so
 * that tests can check each operation, in both members, on its own:
 *
 *   void qel_lc_fe25519_probe_<op>_<member>(uint64_t *out, const uint64_t *a, const uint64_t *b);
 *
 * a and b are copied into stack slots (five limbs each; four-limb operands read four), the
 * operation runs on the slots, and the result slot is copied to out. Linked into tests only.
 */

#define PA 0
#define PB 40
#define PZ 80
#define OUTP 120
#define INV_F 128
#define INV_G 160
#define INV_D 192
#define INV_E 224
#define INV_NF 256
#define INV_M 288
#define INV_T 320
#define INV_S 352
#define INV_I 360
#define FRAME 368

#include "../curve25519/fe25519_ops.inc"

	.text

/* copy n words from (src) to slot (%rsp-relative) */
.macro probe_copy_in slot, src, n
	.set .Lw, 0
	.rept \n
	movq	.Lw(\src), %rax
	movq	%rax, \slot+.Lw(%rsp)
	.set .Lw, .Lw+8
	.endr
.endm

/* name: symbol; body: the operation with its operands; nin: words read from each input;
 * nout: words written to out */
.macro probe name, nin, nout, op, args:vararg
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
	subq	$FRAME, %rsp
	movq	%rdi, OUTP(%rsp)
	probe_copy_in PA, %rsi, \nin
	probe_copy_in PB, %rdx, \nin
	\op	\args
	movq	OUTP(%rsp), %rdi
	.set .Lw, 0
	.rept \nout
	movq	PZ+.Lw(%rsp), %rax
	movq	%rax, .Lw(%rdi)
	.set .Lw, .Lw+8
	.endr
	addq	$FRAME, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	\name, .-\name
.endm

.macro probes member
	probe qel_lc_fe25519_probe_add_\member, 4, 4, fe_add, PZ, PA, PB
	probe qel_lc_fe25519_probe_sub_\member, 4, 4, fe_sub, PZ, PA, PB
	probe qel_lc_fe25519_probe_mul_\member, 4, 4, fe_mul, PZ, PA, PB
	probe qel_lc_fe25519_probe_sqr_\member, 4, 4, fe_sqr, PZ, PA
	probe qel_lc_fe25519_probe_mul5_\member, 4, 5, fe_mul5, PZ, PA, PB
	probe qel_lc_fe25519_probe_add5_\member, 5, 4, fe_add5, PZ, PA, PB
	probe qel_lc_fe25519_probe_sub5_\member, 5, 4, fe_sub5, PZ, PA, PB
	probe qel_lc_fe25519_probe_cmadd_\member, 4, 4, fe_cmadd, PZ, PA, PB
	probe qel_lc_fe25519_probe_reduce_\member, 4, 4, fe_reduce, PZ, PA
	probe qel_lc_fe25519_probe_mul_canonical_\member, 4, 4, fe_mul_canonical, PZ, PA, PB
	probe qel_lc_fe25519_probe_inv_\member, 4, 4, fe_inv, PZ, PA
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
