/*
 * The P-384 field and point-doubling entry points (the macros of p384_ops.inc, one call each):
 *
 *   void qel_lc_p384_add(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]);
 *   void qel_lc_p384_sub(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]);
 *   void qel_lc_p384_neg(uint64_t out[6], const uint64_t a[6]);
 *   uint64_t qel_lc_p384_is_nonzero(const uint64_t a[6]);
 *   void qel_lc_p384_felem_from_le_bytes(uint64_t out[6], const uint8_t in[48]);
 * and, in an _adx and a _plain member each,
 *   void qel_lc_p384_montmul_<m>(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]);
 *   void qel_lc_p384_montsqr_<m>(uint64_t out[6], const uint64_t a[6]);
 *   void qel_lc_p384_to_montgomery_<m>(uint64_t out[6], const uint64_t a[6]);
 *   void qel_lc_p384_from_montgomery_<m>(uint64_t out[6], const uint64_t a[6]);
 *   void qel_lc_p384_point_double_<m>(uint64_t out[18], const uint64_t in[18]);
 *   void qel_lc_p384_point_double_n_<m>(uint64_t out[18], const uint64_t in[18], size_t n);
 *   void qel_lc_p384_point_add_<m>(uint64_t out[18], const uint64_t a[18], const uint64_t b[18]);
 *   void qel_lc_p384_point_add_affine_<m>(uint64_t out[18], const uint64_t a[18], const uint64_t b[12]);
 * the last three also as qel_lc_p384_point_*_public_<m> (the same arguments), which leave their
 * frames uncleared, for the public points of a signature check.
 *   void qel_lc_p384_point_add_cached_public_<m>(uint64_t out[18], const uint64_t a[18], const uint64_t b[30]);
 * is the addition for public points whose second term brings Z^2 and Z^3 after X, Y and Z.
 *
 * Each copies its inputs into its frame first and writes out last, so out may be any input; the
 * frame is cleared on the way out.
 */

#include "../curve25519/kernel_frame.inc"
#include "p384_ops.inc"

#define FA P384_ENTRY_A
#define FB P384_ENTRY_B
#define FZ P384_ENTRY_Z

	.text

.macro point_double_entry name
	kernel_entry \name
	kernel_prologue PD_FRAME
	movq	%rdi, PD_OUT(%rsp)
	p384_point_double_compute
	kernel_epilogue PD_FRAME
	kernel_end \name
.endm

.macro members m
	p384_field_entry qel_lc_p384_montmul_\m, 2, p384_montmul, FZ, FA, FB
	p384_field_entry qel_lc_p384_montsqr_\m, 1, p384_montsqr, FZ, FA
	p384_field_entry qel_lc_p384_to_montgomery_\m, 1, p384_to_montgomery, FZ, FA
	p384_field_entry qel_lc_p384_from_montgomery_\m, 1, p384_from_montgomery, FZ, FA
	point_double_entry qel_lc_p384_point_double_\m
	point_rounds_entry qel_lc_p384_point_double_n_\m, qel_lc_p384_point_double_n_public_\m, \
		p384_point_double_in_frame, PD_X1, PD_X3, 18, PD_FRAME, PD_OUT
	point_call_entry qel_lc_p384_point_add_\m, qel_lc_p384_point_add_public_\m, p384_point_add_body, PA_FRAME
	point_call_entry qel_lc_p384_point_add_affine_\m, qel_lc_p384_point_add_affine_public_\m, \
		p384_point_add_affine_body, PM_FRAME
	point_public_entry qel_lc_p384_point_add_cached_public_\m, p384_point_add_cached_body
.endm

.set ADX, 1
	members adx
.set ADX, 0
	members plain

	/* Single forms: they multiply nothing (ADX is 0 here). */
	p384_field_entry qel_lc_p384_add, 2, p384_add, FZ, FA, FB
	p384_field_entry qel_lc_p384_sub, 2, p384_sub, FZ, FA, FB
	p384_field_entry qel_lc_p384_neg, 1, p384_neg, FZ, FA

/* 1 when any limb of a is nonzero (the limbs, not the residue: p gives 1), else 0. */
	kernel_entry qel_lc_p384_is_nonzero
	endbr64
	movq	(%rdi), %rax
	orq	8(%rdi), %rax
	orq	16(%rdi), %rax
	orq	24(%rdi), %rax
	orq	32(%rdi), %rax
	orq	40(%rdi), %rax
	negq	%rax
	sbbq	%rax, %rax
	negq	%rax
	ret
	kernel_end qel_lc_p384_is_nonzero

/* The 48 bytes of in to out in ascending order: on this little-endian layout the conversion from
 * little-endian bytes and a plain copy of an element are the same. */
	kernel_entry qel_lc_p384_felem_from_le_bytes
	endbr64
	.set .Lcp_w, 0
	.rept 6
	movq	.Lcp_w(%rsi), %rax
	movq	%rax, .Lcp_w(%rdi)
	.set .Lcp_w, .Lcp_w+8
	.endr
	ret
	kernel_end qel_lc_p384_felem_from_le_bytes

	.section .note.GNU-stack, "", @progbits
