/*
 * The P-521 field and point-doubling entry points (the macros of p521_ops.inc, one call each):
 *
 *   void qel_lc_p521_add(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]);
 *   void qel_lc_p521_sub(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]);
 *   void qel_lc_p521_neg(uint64_t out[9], const uint64_t a[9]);
 *   void qel_lc_p521_felem_from_le_bytes(uint64_t out[9], const uint8_t in[66]);
 *   void qel_lc_p521_felem_to_le_bytes(uint8_t out[66], const uint64_t in[9]);
 * and, in an _adx and a _plain member each,
 *   void qel_lc_p521_mul_<m>(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]);
 *   void qel_lc_p521_sqr_<m>(uint64_t out[9], const uint64_t a[9]);
 *   void qel_lc_p521_point_double_<m>(uint64_t out[27], const uint64_t in[27]);
 *   void qel_lc_p521_point_double_n_<m>(uint64_t out[27], const uint64_t in[27], size_t n);
 *   void qel_lc_p521_point_add_<m>(uint64_t out[27], const uint64_t a[27], const uint64_t b[27]);
 *   void qel_lc_p521_point_add_affine_<m>(uint64_t out[27], const uint64_t a[27], const uint64_t b[18]);
 * the last three also as qel_lc_p521_point_*_public_<m> (the same arguments), which leave their
 * frames uncleared, for the public points of a signature check.
 *
 * The arithmetic copies its inputs into its frame first and writes out last, so out may be any
 * input; the frame is cleared on the way out.
 */

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "p521_ops.inc"

#define FA P521_ENTRY_A
#define FB P521_ENTRY_B
#define FZ P521_ENTRY_Z

	.text

.macro point_double_entry name
	kernel_entry \name
	kernel_prologue PD_FRAME
	p521_point_double_compute
	kernel_epilogue PD_FRAME
	kernel_end \name
.endm

.macro members m
	p521_field_entry qel_lc_p521_mul_\m, 2, p521_mul, FZ, FA, FB
	p521_field_entry qel_lc_p521_sqr_\m, 1, p521_sqr, FZ, FA
	point_double_entry qel_lc_p521_point_double_\m
	point_rounds_entry qel_lc_p521_point_double_n_\m, qel_lc_p521_point_double_n_public_\m, \
		p521_point_double_in_frame, PD_X, PD_OX, 27, PD_FRAME, PD_OUT
	point_call_entry qel_lc_p521_point_add_\m, qel_lc_p521_point_add_public_\m, p521_point_add_body, PA_FRAME
	point_call_entry qel_lc_p521_point_add_affine_\m, qel_lc_p521_point_add_affine_public_\m, \
		p521_point_add_affine_body, PM_FRAME
.endm

.set ADX, 1
	members adx
.set ADX, 0
	members plain

	/* Single forms: they multiply nothing (ADX is 0 here). */
	p521_field_entry qel_lc_p521_add, 2, p521_add, FZ, FA, FB
	p521_field_entry qel_lc_p521_sub, 2, p521_sub, FZ, FA, FB
	p521_field_entry qel_lc_p521_neg, 1, p521_neg, FZ, FA

/*
 * The byte conversions: limbs 0-7 and bytes 0-63 are the same on this little-endian layout, so
 * both copy them in ascending order, each limb read just before the one at its position is
 * written; then bytes 64-65 zero-extended become limb 8 (from bytes: nothing masked or reduced),
 * or the low 16 bits of limb 8 become bytes 64-65 and nothing beyond is written (to bytes).
 */
.macro byte_conversion name, top_store
	kernel_entry \name
	endbr64
	.set .Lcp_w, 0
	.rept 8
	movq	.Lcp_w(%rsi), %rax
	movq	%rax, .Lcp_w(%rdi)
	.set .Lcp_w, .Lcp_w+8
	.endr
	movzwl	64(%rsi), %eax
	\top_store
	ret
	kernel_end \name
.endm

	byte_conversion qel_lc_p521_felem_from_le_bytes, "movq %rax, 64(%rdi)"
	byte_conversion qel_lc_p521_felem_to_le_bytes, "movw %ax, 64(%rdi)"

	.section .note.GNU-stack, "", @progbits
