/*
 * The read-only constants of the 512-bit vector AES-GCM kernels (encryption and decryption):
 * byte-reversal, the GHASH reduction constants, the counter increments and the byte-mask tables.
 */

	.section .rodata
	.p2align 6

/* Reverses the 16 bytes of each lane. */
	.globl	qel_lc_gcm_avx512_bswap_mask
	.hidden	qel_lc_gcm_avx512_bswap_mask
qel_lc_gcm_avx512_bswap_mask:
	.rept 4
	.byte	15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0
	.endr

/* Each lane: low word 0x00000001C2000000, high word 0xC200000000000000. */
	.globl	qel_lc_gcm_avx512_reduce_const
	.hidden	qel_lc_gcm_avx512_reduce_const
qel_lc_gcm_avx512_reduce_const:
	.rept 4
	.quad	0x00000001C2000000, 0xC200000000000000
	.endr

/* +1 .. +4 and +4 to the 32-bit counter word of byte-reversed counter blocks. */
	.globl	qel_lc_gcm_avx512_ctr_inc_le_1234
	.hidden	qel_lc_gcm_avx512_ctr_inc_le_1234
qel_lc_gcm_avx512_ctr_inc_le_1234:
	.long	1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0

	.globl	qel_lc_gcm_avx512_ctr_inc_le_4444
	.hidden	qel_lc_gcm_avx512_ctr_inc_le_4444
qel_lc_gcm_avx512_ctr_inc_le_4444:
	.long	4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0

/* +5 .. +8 and +8 to the same word, for the counters of short messages. */
	.p2align 6
	.globl	qel_lc_gcm_ctr_add_5678
	.hidden	qel_lc_gcm_ctr_add_5678
qel_lc_gcm_ctr_add_5678:
	.long	5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0

	.globl	qel_lc_gcm_ctr_add_8888
	.hidden	qel_lc_gcm_ctr_add_8888
qel_lc_gcm_ctr_add_8888:
	.long	8, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0

/*
 * +1 .. +4 and +4 to the last byte of counter blocks in the standard byte order: no carry leaves
 * that byte, so they serve only runs whose last byte does not overflow.
 */
	.globl	qel_lc_gcm_ctr_addbe_1234
	.hidden	qel_lc_gcm_ctr_addbe_1234
qel_lc_gcm_ctr_addbe_1234:
	.long	0, 0, 0, 1 << 24, 0, 0, 0, 2 << 24, 0, 0, 0, 3 << 24, 0, 0, 0, 4 << 24

	.globl	qel_lc_gcm_ctr_addbe_4444
	.hidden	qel_lc_gcm_ctr_addbe_4444
qel_lc_gcm_ctr_addbe_4444:
	.long	0, 0, 0, 4 << 24, 0, 0, 0, 4 << 24, 0, 0, 0, 4 << 24, 0, 0, 0, 4 << 24

/* The field's unit element doubled: the carry correction of the doubled key. */
	.globl	qel_lc_gcm_avx512_poly_const
	.hidden	qel_lc_gcm_avx512_poly_const
qel_lc_gcm_avx512_poly_const:
	.quad	1, 0xC200000000000000

/* 32-bit words (1, 0, 0, 1): compared with (c, 0, 0, c) to select the correction. */
	.globl	qel_lc_gcm_avx512_carry_const
	.hidden	qel_lc_gcm_avx512_carry_const
qel_lc_gcm_avx512_carry_const:
	.long	1, 0, 0, 1

/* The counter word 1 behind a 12-byte IV. */
	.globl	qel_lc_gcm_avx512_one_be
	.hidden	qel_lc_gcm_avx512_one_be
qel_lc_gcm_avx512_one_be:
	.byte	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1

/*
 * Moving window: 16 bytes from offset p shift a block down by p bytes (ff yields zero); 16 bytes
 * from offset 16 + p, or 32 - n, keep the first 16 - p, or n, bytes.
 */
	.p2align 6
	.globl	qel_lc_gcm_avx512_shift_window
	.hidden	qel_lc_gcm_avx512_shift_window
qel_lc_gcm_avx512_shift_window:
	.byte	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	.rept 16
	.byte	0xff
	.endr
	.rept 16
	.byte	0
	.endr

/* Entry n: the n lowest bits set, the mask of the first n bytes of a block. */
	.p2align 6
	.globl	qel_lc_gcm_avx512_len_to_mask16
	.hidden	qel_lc_gcm_avx512_len_to_mask16
qel_lc_gcm_avx512_len_to_mask16:
	.set	n, 0
	.rept 17
	.short	(1 << n) - 1
	.set	n, n + 1
	.endr

/* Entry n: the n lowest bits set, the mask of the first n bytes of a 64-byte vector. */
	.p2align 6
	.globl	qel_lc_gcm_avx512_len_to_mask64
	.hidden	qel_lc_gcm_avx512_len_to_mask64
qel_lc_gcm_avx512_len_to_mask64:
	.set	n, 0
	.rept 64
	.quad	(1 << n) - 1
	.set	n, n + 1
	.endr
	.quad	0xffffffffffffffff

	.section .note.GNU-stack, "", @progbits
