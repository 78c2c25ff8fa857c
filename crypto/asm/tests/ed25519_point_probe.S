/*
 * Test-only entry points around the edwards25519 point formulas of
 * curve25519/ed25519_point_ops.inc, so that tests can check each formula, in both members, on its
 * own:
 *
 *   void qel_lc_ed25519_probe_<op>_<member>(uint64_t out[16], const uint64_t a[16],
 *                                           const uint64_t b[16]);
 *
 * a and b are copied into stack slots (16 limbs each, also for the doublings, which ignore b: an
 * extended point, or a precomputed point in the first 12), the formula runs on the slots and all 16 limbs of the result slot are copied to
 * out; the result slot starts as a copy of a, so a formula that leaves T alone passes a's T
 * through. Linked into tests only.
 */

#define PA 0
#define PB 128
#define PZ 256
#define OUTP 384
#define ED_T0 392
#define ED_T1 424
#define ED_T2 456
#define ED_T3 488
#define ED_T4 520
#define ED_T5 552
#define FRAME 584

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "../curve25519/ed25519_point_ops.inc"

	.text

.macro probe name, op, args:vararg
	.globl	\name
	.hidden	\name
	.type	\name, @function
	.p2align 4
\name:
	.cfi_startproc
	kernel_prologue FRAME
	movq	%rdi, OUTP(%rsp)
	copy_in	PA, %rsi, 16
	copy_in	PB, %rdx, 16
	copy_in	PZ, %rsi, 16
	\op	\args
	movq	OUTP(%rsp), %rdi
	copy_out %rdi, PZ, 16
	kernel_epilogue FRAME
	.cfi_endproc
	.size	\name, .-\name
.endm

.macro probes member
	probe qel_lc_ed25519_probe_double_ext_\member, ed25519_point_double_ext, PZ, PA
	probe qel_lc_ed25519_probe_double_proj_\member, ed25519_point_double_proj, PZ, PA
	probe qel_lc_ed25519_probe_add_ext_\member, ed25519_point_add_ext, PZ, PA, PB
	probe qel_lc_ed25519_probe_add_precomp_\member, ed25519_point_add_precomp, PZ, PA, PB
	/* in place: the result slot is the first input */
	probe qel_lc_ed25519_probe_add_ext_inplace_\member, ed25519_point_add_ext, PZ, PZ, PB
	probe qel_lc_ed25519_probe_add_precomp_inplace_\member, ed25519_point_add_precomp, PZ, PZ, PB
	probe qel_lc_ed25519_probe_double_ext_inplace_\member, ed25519_point_double_ext, PZ, PZ
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
