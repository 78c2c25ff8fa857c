/*
 * Inverse in the P-384 field, Montgomery form in and out, one form for every x86-64 processor:
 *
 *   void qel_lc_p384_montinv(uint64_t out[6], const uint64_t a[6]);
 *
 * out = a^-1 * 2^768 mod p (the Montgomery form of x^-1 when a is that of x), canonical; 0 when
 * a = 0 (mod p). Any six-limb input is accepted; a is read before out is written.
 *
 * Bernstein-Yang divsteps in the half-delta form: 885 divsteps as 15 iterations of 59, each
 * iteration's matrix found from the low words of f and g alone (the batch macros of the
 * Curve25519 inverse, which do not depend on the modulus). f and g are signed seven-word values.
 * Throughout u * a = f * K and v * a = g * K (mod p), up to a common sign: K starts at 2^843 (v
 * starts at 2^843 mod p) and each iteration divides u and v by 2^64 but f and g by only 2^59, so
 * after fifteen iterations K = 2^768 and f = +-1. Only MUL and IMUL are used.
 */

/* Frame, offsets from %rsp: f, g and the new f are seven words (six and a sign word), u, v and
 * the new u six. The names INV_D (u), INV_E (v), INV_M, INV_T and INV_S are those that the batch
 * macros expect. */
#define INV_F 0
#define INV_G 56
#define INV_NF 112
#define INV_D 168
#define INV_E 216
#define INV_NU 264
#define INV_M 312
#define INV_T 344
#define INV_S 376
#define INV_I 384
#define INV_OUTP 392
#define INV_FRAME 400

#include "../curve25519/kernel_frame.inc"
#include "../curve25519/fe25519_ops.inc"
#include "p384_ops.inc"

	.text

/* One column of p384_inv_term: z += (x_j XOR %rdi) * %rcx + %rbx, the high word into %rbx. */
.macro p384_inv_mac xj, z
	movq	\xj(%rsp), %rax
	xorq	%rdi, %rax
	mulq	%rcx
	addq	%rbx, %rax
	adcq	$0, %rdx
	addq	%rax, \z
	adcq	$0, %rdx
	movq	%rdx, %rbx
.endm

/*
 * r8..r14 += m * x modulo 2^448, for the signed word at slot m and the value x at slot x: six
 * limbs and, when signed is 1, a sign word (0 or all ones) above them; when it is 0, x is
 * non-negative. A negative m multiplies the complement of x by |m| and adds |m| once at the
 * lowest word, which completes the negation; the sign word contributes -|m| at word 6 when it is
 * all ones after the complement.
 */
.macro p384_inv_term m, x, signed
	movq	\m(%rsp), %rcx
	movq	%rcx, %rdi
	sarq	$63, %rdi
	xorq	%rdi, %rcx
	subq	%rdi, %rcx
	movq	%rcx, %rbx
	andq	%rdi, %rbx
	p384_inv_mac \x, %r8
	p384_inv_mac \x+8, %r9
	p384_inv_mac \x+16, %r10
	p384_inv_mac \x+24, %r11
	p384_inv_mac \x+32, %r12
	p384_inv_mac \x+40, %r13
	addq	%rbx, %r14
.if \signed
	movq	\x+48(%rsp), %rsi
	xorq	%rdi, %rsi
.else
	movq	%rdi, %rsi
.endif
	andq	%rcx, %rsi
	subq	%rsi, %r14
.endm

/* r8..r14 = ma * x + mb * y, signed seven words. */
.macro p384_inv_lincomb ma, x, mb, y, signed
	p384_zero %r8, %r9, %r10, %r11, %r12, %r13, %r14
	p384_inv_term \ma, \x, \signed
	p384_inv_term \mb, \y, \signed
.endm

/* z (seven words) = r8..r14 / 2^59, exact, arithmetic. */
.macro p384_inv_shift59 z
	shrdq	$59, %r9, %r8
	shrdq	$59, %r10, %r9
	shrdq	$59, %r11, %r10
	shrdq	$59, %r12, %r11
	shrdq	$59, %r13, %r12
	shrdq	$59, %r14, %r13
	sarq	$59, %r14
	p384_store \z, %r8, %r9, %r10, %r11, %r12, %r13
	movq	%r14, \z+48(%rsp)
.endm

/*
 * z = w * 2^-64 mod p, below 2^384 (not always canonical), for the signed seven-word w = r8..r14
 * with |w| < 2^445: w + 2^61 p is positive, one reduction step divides it by 2^64 exactly into six
 * words and a top word of 0 or 1, and p is subtracted when that top word is 1.
 */
.macro p384_inv_reduce z
	movabsq	$0xe000000000000000, %rax
	addq	%rax, %r8
	movl	$0x1fffffff, %eax
	adcq	%rax, %r9
	movabsq	$0xdfffffffe0000000, %rax
	adcq	%rax, %r10
	adcq	$-1, %r11
	adcq	$-1, %r12
	adcq	$-1, %r13
	movabsq	$0x1fffffffffffffff, %rax
	adcq	%rax, %r14
	xorl	%r15d, %r15d
	p384_redstep 0, only, %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15
	negq	%r15
	movl	$0xffffffff, %eax
	movabsq	$P384_P1, %rbx
	movq	$-2, %rcx
	andq	%r15, %rax
	andq	%r15, %rbx
	andq	%r15, %rcx
	subq	%rax, %r9
	sbbq	%rbx, %r10
	sbbq	%rcx, %r11
	sbbq	%r15, %r12
	sbbq	%r15, %r13
	sbbq	%r15, %r14
	p384_store \z, %r9, %r10, %r11, %r12, %r13, %r14
.endm

/* n words of the slot a to the slot z. */
.macro p384_inv_copy z, a, n
	.set .Linv_w, 0
	.rept \n
	movq	\a+.Linv_w(%rsp), %rax
	movq	%rax, \z+.Linv_w(%rsp)
	.set .Linv_w, .Linv_w+8
	.endr
.endm

/* r8..r13 = the six words at slot a, less p when that is at least p (no borrow). */
.macro p384_inv_canonical a
	p384_load \a, %r8, %r9, %r10, %r11, %r12, %r13
	movq	%r8, %rax
	movq	%r9, %rbx
	movq	%r10, %rcx
	movq	%r11, %rdx
	movq	%r12, %rsi
	movq	%r13, %rdi
	movl	$0xffffffff, %ebp
	movabsq	$P384_P1, %r14
	subq	%rbp, %rax
	sbbq	%r14, %rbx
	sbbq	$-2, %rcx
	sbbq	$-1, %rdx
	sbbq	$-1, %rsi
	sbbq	$-1, %rdi
	cmovncq	%rax, %r8
	cmovncq	%rbx, %r9
	cmovncq	%rcx, %r10
	cmovncq	%rdx, %r11
	cmovncq	%rsi, %r12
	cmovncq	%rdi, %r13
.endm

.set ADX, 0

	kernel_entry qel_lc_p384_montinv
	kernel_prologue INV_FRAME
	movq	%rdi, INV_OUTP(%rsp)
	copy_in INV_NU, %rsi, 6

	/* g = a mod p (every six-limb a is below 2p), with a zero sign word */
	p384_inv_canonical INV_NU
	p384_store INV_G, %r8, %r9, %r10, %r11, %r12, %r13
	xorl	%eax, %eax
	movq	%rax, INV_G+48(%rsp)
	/* f = p; u = 0; v = 2^843 mod p; s = 2 delta = 1 */
	movl	$0xffffffff, %ecx
	movq	%rcx, INV_F(%rsp)
	movabsq	$P384_P1, %rcx
	movq	%rcx, INV_F+8(%rsp)
	movq	$-2, INV_F+16(%rsp)
	movq	$-1, INV_F+24(%rsp)
	movq	$-1, INV_F+32(%rsp)
	movq	$-1, INV_F+40(%rsp)
	movq	%rax, INV_F+48(%rsp)
	.set .Linv_w, 0
	.rept 6
	movq	%rax, INV_D+.Linv_w(%rsp)
	.set .Linv_w, .Linv_w+8
	.endr
	.set .Linv_w, 0
	.irp v, 0, 0xfffff00000000800, 0x00001000000007ff, 0xfffff00000000000, 0x00001000000007ff, 0x800
	movabsq	$\v, %rcx
	movq	%rcx, INV_E+.Linv_w(%rsp)
	.set .Linv_w, .Linv_w+8
	.endr
	movq	$1, INV_S(%rsp)
	movq	$14, INV_I(%rsp)

.Lp384_inv_loop:
	inv_matrix
	/* (f, g) <- N (f, g) / 2^59 and (u, v) <- N (u, v) / 2^64, each from the old values */
	p384_inv_lincomb INV_M, INV_F, INV_M+8, INV_G, 1
	p384_inv_shift59 INV_NF
	p384_inv_lincomb INV_M+16, INV_F, INV_M+24, INV_G, 1
	p384_inv_shift59 INV_G
	p384_inv_copy INV_F, INV_NF, 7
	p384_inv_lincomb INV_M, INV_D, INV_M+8, INV_E, 0
	p384_inv_reduce INV_NU
	p384_inv_lincomb INV_M+16, INV_D, INV_M+24, INV_E, 0
	p384_inv_reduce INV_E
	p384_inv_copy INV_D, INV_NU, 6
	decq	INV_I(%rsp)
	jnz	.Lp384_inv_loop

	/* Last iteration: Nff f + Nfg g = sigma 2^59; its sign, from the low words, is folded into
	 * Nff and Nfg, so the result is sigma * u. */
	inv_matrix
	movq	INV_M(%rsp), %rax
	imulq	INV_F(%rsp), %rax
	movq	INV_M+8(%rsp), %rdx
	imulq	INV_G(%rsp), %rdx
	addq	%rdx, %rax
	sarq	$63, %rax
	inv_negate_if INV_M
	inv_negate_if INV_M+8
	p384_inv_lincomb INV_M, INV_D, INV_M+8, INV_E, 0
	p384_inv_reduce INV_D
	p384_inv_canonical INV_D
	movq	INV_OUTP(%rsp), %rdi
	movq	%r8, (%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	movq	%r12, 32(%rdi)
	movq	%r13, 40(%rdi)
	kernel_epilogue INV_FRAME
	kernel_end qel_lc_p384_montinv

	.section .note.GNU-stack, "", @progbits
