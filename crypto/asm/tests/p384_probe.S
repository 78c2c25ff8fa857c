/*
 * Test-only entry points around the inline P-384 operations that have no entry point of their own
 * (the weak square and sum, the small-constant combinations), in both members:
 *
 *   void qel_lc_p384_probe_<op>_<member>(uint64_t *out, const uint64_t *a, const uint64_t *b);
 *
 * They copy six limbs of a and b into stack slots and write six limbs to out. Linked into tests
 * only.
 */

#include "../curve25519/kernel_frame.inc"
#include "../p384/p384_ops.inc"

#define PA P384_ENTRY_A
#define PB P384_ENTRY_B
#define PZ P384_ENTRY_Z

	.text

.macro probes member
	p384_field_entry qel_lc_p384_probe_montsqr_weak_\member, 1, p384_montsqr_weak, PZ, PA
	p384_field_entry qel_lc_p384_probe_add_weak_\member, 2, p384_add_weak, PZ, PA, PB
	p384_field_entry qel_lc_p384_probe_cmsub_12_9_\member, 2, p384_cmsub, PZ, 12, PA, 9, PB
	p384_field_entry qel_lc_p384_probe_cmsub_4_1_\member, 2, p384_cmsub, PZ, 4, PA, 1, PB
	p384_field_entry qel_lc_p384_probe_cmsub_3_8_\member, 2, p384_cmsub, PZ, 3, PA, 8, PB
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
