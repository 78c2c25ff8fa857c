/*
 * Test-only entry points around the inline P-384 operations that have no entry point of their own
 * (the weak square and sum, the small-constant combinations) and the internal point addition, in
 * both members:
 *
 *   void qel_lc_p384_probe_<op>_<member>(uint64_t *out, const uint64_t *a, const uint64_t *b);
 *
 * Field operations copy six limbs of a and b into stack slots and write six limbs to out; the
 * addition takes eighteen-limb points and runs exactly as inside the scalar multiplication.
 * Linked into tests only.
 */

#include "../curve25519/kernel_frame.inc"
#include "../p384/p384_ops.inc"

#define PA 0
#define PB 48
#define PZ 96
#define OUTP 144
#define FRAME 152

	.text

.macro field_probe name, op, args:vararg
	kernel_entry \name
	kernel_prologue FRAME
	movq	%rdi, OUTP(%rsp)
	copy_in PA, %rsi, 6
	copy_in PB, %rdx, 6
	\op	\args
	movq	OUTP(%rsp), %rdi
	copy_out %rdi, PZ, 6
	kernel_epilogue FRAME
	kernel_end \name
.endm

.macro point_probe name, body
	kernel_entry \name
	kernel_push
	callq	.Lbody\@
	kernel_pop
	ret
.Lbody\@:
	\body
	kernel_end \name
.endm

.macro probes member
	field_probe qel_lc_p384_probe_montsqr_weak_\member, p384_montsqr_weak, PZ, PA
	field_probe qel_lc_p384_probe_add_weak_\member, p384_add_weak, PZ, PA, PB
	field_probe qel_lc_p384_probe_cmsub_12_9_\member, p384_cmsub, PZ, 12, PA, 9, PB
	field_probe qel_lc_p384_probe_cmsub_4_1_\member, p384_cmsub, PZ, 4, PA, 1, PB
	field_probe qel_lc_p384_probe_cmsub_3_8_\member, p384_cmsub, PZ, 3, PA, 8, PB
	point_probe qel_lc_p384_probe_point_add_\member, p384_point_add_body
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
