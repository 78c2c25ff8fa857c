/*
 * Test-only entry points around the inline P-521 operations that have no entry point of their own
 * (the canonical reduction and the small-constant differences), in both members:
 *
 *   void qel_lc_p521_probe_<op>_<member>(uint64_t *out, const uint64_t *a, const uint64_t *b);
 *
 * They copy nine limbs of a and b into stack slots and write nine limbs to out. Linked into tests
 * only.
 */

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "../p521/p521_ops.inc"

#define PA P521_ENTRY_A
#define PB P521_ENTRY_B
#define PZ P521_ENTRY_Z

	.text

.macro probes member
	p521_field_entry qel_lc_p521_probe_reduce_\member, 1, p521_reduce, PZ, PA
	p521_field_entry qel_lc_p521_probe_scaled_diff_12_9_\member, 2, p521_scaled_diff, PZ, 12, PA, 9, PB
	p521_field_entry qel_lc_p521_probe_scaled_diff_4_1_\member, 2, p521_scaled_diff, PZ, 4, PA, 1, PB
	p521_field_entry qel_lc_p521_probe_scaled_diff_3_8_\member, 2, p521_scaled_diff, PZ, 3, PA, 8, PB
.endm

.set ADX, 1
	probes adx
.set ADX, 0
	probes plain

	.section .note.GNU-stack, "", @progbits
