	.section .rodata
	.globl	qel_lc_ed25519_base_multiples
	.hidden	qel_lc_ed25519_base_multiples
	.type	qel_lc_ed25519_base_multiples, @object
	.p2align 6
/* [k]B for k = 1..8 as (y - x, y + x, 2d x y). 768 bytes. */
qel_lc_ed25519_base_multiples:
#include "ed25519_base_multiples.inc"
	.size	qel_lc_ed25519_base_multiples, .-qel_lc_ed25519_base_multiples

	.section .note.GNU-stack, "", @progbits
