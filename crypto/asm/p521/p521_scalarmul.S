/*
 * Variable-point scalar multiplication on P-521, in two members:
 *
 *   void qel_lc_p521_scalarmul_adx(uint64_t out[27], const uint64_t k[9], const uint64_t p[27]);
 *   void qel_lc_p521_scalarmul_plain(uint64_t out[27], const uint64_t k[9], const uint64_t p[27]);
 *
 * out = [k mod n]P as a Jacobian point with canonical coordinates; the all-zero triple when
 * k = 0 (mod n) or P is at infinity (Z = 0 mod p). k is any 576-bit value and the coordinates any
 * nine-limb values (each is reduced first); P is assumed on the curve. Both inputs are read before
 * out is written, so out may be either of them.
 *
 * The scalar is brought below 2^520 by taking n - k and -P when bit 520 of k mod n is set; plus 16
 * in each of its 104 low five-bit windows it gives a top digit of 0 or 1 and 104 digits w - 16 in
 * [-16, 15] over a table of 1P..16P. Every partial sum of the digits stays in [0, 2^520], so no
 * addition meets two equal finite points. Constant time: the loop position is the only branch;
 * every choice is a mask or a conditional move, and each table lookup reads all sixteen entries.
 */

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "p521_ops.inc"

/* Frame, offsets from %rsp (the first 64 bytes are the product scratch of p521_ops.inc). */
#define SM_K 64
#define SM_W 136
#define SM_TABLE 208
#define SM_ACC 3664
#define SM_ADD 3880
#define SM_OUTP 4096
#define SM_POS 4104
#define SM_FRAME 4112

/* the group order n (limbs 5 to 7 are all ones) and c = 2^521 - n */
#define P521_N0 0xbb6fb71e91386409
#define P521_N1 0x3bb5c9b8899c47ae
#define P521_N2 0x7fcc0148f709a5d0
#define P521_N3 0x51868783bf2f966b
#define P521_N4 0xfffffffffffffffa
#define P521_C0 0x449048e16ec79bf7
#define P521_C1 0xc44a36477663b851
#define P521_C2 0x8033feb708f65a2f
#define P521_C3 0xae79787c40d06994

/* entry i (1 <= i <= 16) of the table */
#define SM_ENTRY(i) (SM_TABLE+216*((i)-1))

	.text

/* On equal flags, the nine limbs of the coordinate at offset off of table entry .Lsm_j. */
.macro sm_pick off
	.set .Lsm_w, 0
	.irp r, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbx
	cmoveq	SM_ENTRY(.Lsm_j)+\off+.Lsm_w(%rsp), \r
	.set .Lsm_w, .Lsm_w+8
	.endr
.endm

/* The coordinate at offset off of entry %rsi (zero for 0) to dst+off, every entry read. */
.macro sm_select_coordinate dst, off
	p521_zero %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbx
	.set .Lsm_j, 1
	.rept 16
	cmpq	$.Lsm_j, %rsi
	sm_pick \off
	.set .Lsm_j, .Lsm_j+1
	.endr
	p521_store \dst+\off, P521_REGS
.endm

/* dst (27 limbs) = entry %rsi of the table, the all-zero triple for 0: X, Z, then Y. */
.macro sm_select dst
	sm_select_coordinate \dst, 0
	sm_select_coordinate \dst, 144
	sm_select_coordinate \dst, 72
.endm

/* r8..r15, %rbx <<= k, the top bits leaving. */
.macro sm_shift_left k
	shldq	$\k, %r15, %rbx
	shldq	$\k, %r14, %r15
	shldq	$\k, %r13, %r14
	shldq	$\k, %r12, %r13
	shldq	$\k, %r11, %r12
	shldq	$\k, %r10, %r11
	shldq	$\k, %r9, %r10
	shldq	$\k, %r8, %r9
	shlq	$\k, %r8
.endm

/* Y of the point at slot pt becomes p - Y when %rax is all ones and Y is nonzero; a zero Y (the
 * all-zero triple) stays zero rather than becoming p. */
.macro sm_cond_negate_y pt
	p521_nonzero_mask %rbx, \pt+72
	andq	%rbx, %rax
	p521_xor_mask \pt+72, \pt+72
.endm

/* Plain member: z += q * c + %rsi for the constant word c and q = %rcx, the high word into
 * %rsi. */
.macro sm_cmac c, z
	movabsq	$\c, %rax
	mulq	%rcx
	addq	%rsi, %rax
	adcq	$0, %rdx
	addq	%rax, \z
	adcq	$0, %rdx
	movq	%rdx, %rsi
.endm

/* MULX member: lo += low(q * c), hi += high(q * c) in the two chains, q in %rdx. */
.macro sm_cmacx c, lo, hi
	movabsq	$\c, %rax
	mulxq	%rax, %rax, %rdi
	adcxq	%rax, \lo
	adoxq	%rdi, \hi
.endm

.macro p521_scalarmul name
	kernel_entry \name
	kernel_prologue SM_FRAME

	/* Read both inputs before anything is written: out may alias either. */
	movq	%rdi, SM_OUTP(%rsp)
	copy_in SM_ENTRY(1), %rdx, 27

	/*
	 * k mod n: with h = k >> 521 and q = h + 1, r = k - q n = (k mod 2^521) - 2^521 + q c lies in
	 * [-n, 2^314); its sign is the missing carry out of 576 bits, and c is taken off (n added
	 * modulo 2^521) when it is negative.
	 */
	p521_load_mem %rsi, P521_REGS
	movq	%rbx, %rcx
	shrq	$9, %rcx
	incq	%rcx
	movq	$-0x200, %rax
	orq	%rax, %rbx
.if ADX
	/* q c in one row, low halves in the ADCX chain and high halves in the ADOX chain; the
	 * carry out of 576 bits is the sum of the two chains' last carries */
	movq	%rcx, %rdx
	xorl	%esi, %esi
	sm_cmacx P521_C0, %r8, %r9
	sm_cmacx P521_C1, %r9, %r10
	sm_cmacx P521_C2, %r10, %r11
	sm_cmacx P521_C3, %r11, %r12
	leaq	(%rdx,%rdx,4), %rax
	adcxq	%rax, %r12
	.irp z, %r13, %r14, %r15, %rbx
	adcxq	%rsi, \z
	adoxq	%rsi, \z
	.endr
	movl	$0, %eax
	adcxq	%rsi, %rax
	adoxq	%rsi, %rax
	/* mask: all ones without the carry (r < 0) */
	decq	%rax
.else
	xorl	%esi, %esi
	sm_cmac P521_C0, %r8
	sm_cmac P521_C1, %r9
	sm_cmac P521_C2, %r10
	sm_cmac P521_C3, %r11
	leaq	(%rcx,%rcx,4), %rax
	addq	%rsi, %rax
	addq	%rax, %r12
	adcq	$0, %r13
	adcq	$0, %r14
	adcq	$0, %r15
	adcq	$0, %rbx
	/* mask: all ones without the carry (r < 0) */
	sbbq	%rax, %rax
	notq	%rax
.endif
	movabsq	$P521_C0, %rcx
	movabsq	$P521_C1, %rdx
	movabsq	$P521_C2, %rsi
	movabsq	$P521_C3, %rdi
	movl	$5, %ebp
	andq	%rax, %rcx
	andq	%rax, %rdx
	andq	%rax, %rsi
	andq	%rax, %rdi
	andq	%rax, %rbp
	subq	%rcx, %r8
	sbbq	%rdx, %r9
	sbbq	%rsi, %r10
	sbbq	%rdi, %r11
	sbbq	%rbp, %r12
	sbbq	$0, %r13
	sbbq	$0, %r14
	sbbq	$0, %r15
	sbbq	$0, %rbx
	andl	$0x1ff, %ebx
	p521_store SM_K, P521_REGS

	/* Each coordinate of P to its canonical residue, in entry 1. */
	p521_reduce SM_ENTRY(1), SM_ENTRY(1)
	p521_reduce SM_ENTRY(1)+72, SM_ENTRY(1)+72
	p521_reduce SM_ENTRY(1)+144, SM_ENTRY(1)+144

	/* Below 2^520: when bit 520 of k is set, take n - k and -P instead (Y <- p - Y, a zero Y
	 * kept), so that [k]P is unchanged. n - k goes to SM_W first. */
	movabsq	$P521_N0, %rax
	subq	SM_K(%rsp), %rax
	movq	%rax, SM_W(%rsp)
	movabsq	$P521_N1, %rax
	sbbq	SM_K+8(%rsp), %rax
	movq	%rax, SM_W+8(%rsp)
	movabsq	$P521_N2, %rax
	sbbq	SM_K+16(%rsp), %rax
	movq	%rax, SM_W+16(%rsp)
	movabsq	$P521_N3, %rax
	sbbq	SM_K+24(%rsp), %rax
	movq	%rax, SM_W+24(%rsp)
	movabsq	$P521_N4, %rax
	sbbq	SM_K+32(%rsp), %rax
	movq	%rax, SM_W+32(%rsp)
	.irp off, 40, 48, 56
	movq	$-1, %rax
	sbbq	SM_K+\off(%rsp), %rax
	movq	%rax, SM_W+\off(%rsp)
	.endr
	movl	$0x1ff, %eax
	sbbq	SM_K+64(%rsp), %rax
	movq	%rax, SM_W+64(%rsp)
	movq	SM_K+64(%rsp), %rbp
	shlq	$55, %rbp
	sarq	$63, %rbp
	p521_load SM_K, P521_REGS
	testq	%rbp, %rbp
	.set .Lsm_w, 0
	.irp r, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rbx
	cmovnzq	SM_W+.Lsm_w(%rsp), \r
	.set .Lsm_w, .Lsm_w+8
	.endr
	p521_store SM_K, P521_REGS
	movq	%rbp, %rax
	sm_cond_negate_y SM_ENTRY(1)

	/* The table: even entries double their half, odd ones add P to the entry below. */
	.set .Lsm_i, 2
	.rept 15
	leaq	SM_ENTRY(.Lsm_i)(%rsp), %rdi
	.if .Lsm_i % 2
	leaq	SM_ENTRY(.Lsm_i-1)(%rsp), %rsi
	leaq	SM_ENTRY(1)(%rsp), %rdx
	callq	.Ladd\@
	.else
	leaq	SM_ENTRY(.Lsm_i/2)(%rsp), %rsi
	callq	.Ldouble\@
	.endif
	.set .Lsm_i, .Lsm_i+1
	.endr

	/* Recode: s = k + 16 (1 + 2^5 + ... + 2^515), below 2^521; the top digit is bit 520. The
	 * digits below are then taken from the top five bits of the nine words. */
	p521_load SM_K, P521_REGS
	movabsq	$0x0842108421084210, %rax
	addq	%rax, %r8
	movabsq	$0x1084210842108421, %rax
	adcq	%rax, %r9
	movabsq	$0x2108421084210842, %rax
	adcq	%rax, %r10
	movabsq	$0x4210842108421084, %rax
	adcq	%rax, %r11
	movabsq	$0x8421084210842108, %rax
	adcq	%rax, %r12
	movabsq	$0x0842108421084210, %rax
	adcq	%rax, %r13
	movabsq	$0x1084210842108421, %rax
	adcq	%rax, %r14
	movabsq	$0x2108421084210842, %rax
	adcq	%rax, %r15
	adcq	$0x84, %rbx
	movq	%rbx, %rbp
	shrq	$8, %rbp
	negq	%rbp
	sm_shift_left 56
	p521_store SM_W, P521_REGS
	/* the accumulator: P' for a top digit of 1, else the all-zero triple */
	.set .Lsm_w, 0
	.rept 27
	movq	SM_ENTRY(1)+.Lsm_w(%rsp), %rax
	andq	%rbp, %rax
	movq	%rax, SM_ACC+.Lsm_w(%rsp)
	.set .Lsm_w, .Lsm_w+8
	.endr

	movq	$515, SM_POS(%rsp)
.Lloop\@:
	.rept 5
	leaq	SM_ACC(%rsp), %rdi
	movq	%rdi, %rsi
	callq	.Ldouble\@
	.endr
	/* w = the top five bits of s, which moves up by five; d = w - 16, m = its sign (the
	 * borrow), |d| = (d ^ m) - m */
	p521_load SM_W, P521_REGS
	movq	%rbx, %rsi
	shrq	$59, %rsi
	sm_shift_left 5
	p521_store SM_W, P521_REGS
	subq	$16, %rsi
	sbbq	%rax, %rax
	xorq	%rax, %rsi
	subq	%rax, %rsi
	movq	%rax, %rbp
	sm_select SM_ADD
	movq	%rbp, %rax
	sm_cond_negate_y SM_ADD
	leaq	SM_ACC(%rsp), %rdi
	movq	%rdi, %rsi
	leaq	SM_ADD(%rsp), %rdx
	callq	.Ladd\@
	subq	$5, SM_POS(%rsp)
	jnc	.Lloop\@

	movq	SM_OUTP(%rsp), %rdi
	copy_out %rdi, SM_ACC, 27

	/* Clear what the scalar shaped: the point routines' frames below this one, then this one. */
	kernel_wipe_below (PD_FRAME+8)
	kernel_epilogue SM_FRAME

	/* The member's own point routines, reached only from above. */
	.p2align 4
.Ldouble\@:
	p521_point_double_body
	.p2align 4
.Ladd\@:
	p521_point_add_body
	kernel_end \name
.endm

.set ADX, 1
	p521_scalarmul qel_lc_p521_scalarmul_adx
.set ADX, 0
	p521_scalarmul qel_lc_p521_scalarmul_plain

	.section .note.GNU-stack, "", @progbits
