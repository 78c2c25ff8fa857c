// The MD5 block function (RFC 1321, 3.4) for x86-64, no processor feature beyond the base set.
// Generated step by step from RFC 1321's round functions, constants and shifts; the four chaining
// words stay in registers across the blocks.
//
// void qel_lc_md5_block_asm(uint32_t h[4], const uint8_t* data, size_t blocks)
//   h: %rdi, data: %rsi, blocks: %rdx (may be 0)

	.text
	.globl	qel_lc_md5_block_asm
	.hidden	qel_lc_md5_block_asm
	.type	qel_lc_md5_block_asm, @function
	.p2align 4
qel_lc_md5_block_asm:
	.cfi_startproc
	endbr64
	testq	%rdx, %rdx
	jz	.Lmd5_return
	pushq	%r12
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r12, -16
	pushq	%r13
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r13, -24
	pushq	%r14
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r14, -32
	pushq	%r15
	.cfi_adjust_cfa_offset 8
	.cfi_offset %r15, -40
	movl	0(%rdi), %r12d
	movl	4(%rdi), %r13d
	movl	8(%rdi), %r14d
	movl	12(%rdi), %r15d
.Lmd5_block:
	movl	%r12d, %r8d
	movl	%r13d, %r9d
	movl	%r14d, %r10d
	movl	%r15d, %r11d
	/* step 0 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r9d, %ecx
	xorl %r11d, %ecx
	addl 0(%rsi), %r8d
	leal -680876936(%r8,%rcx), %r8d
	roll $7, %r8d
	addl %r9d, %r8d
	/* step 1 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r8d, %ecx
	xorl %r10d, %ecx
	addl 4(%rsi), %r11d
	leal -389564586(%r11,%rcx), %r11d
	roll $12, %r11d
	addl %r8d, %r11d
	/* step 2 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r11d, %ecx
	xorl %r9d, %ecx
	addl 8(%rsi), %r10d
	leal 606105819(%r10,%rcx), %r10d
	roll $17, %r10d
	addl %r11d, %r10d
	/* step 3 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r10d, %ecx
	xorl %r8d, %ecx
	addl 12(%rsi), %r9d
	leal -1044525330(%r9,%rcx), %r9d
	roll $22, %r9d
	addl %r10d, %r9d
	/* step 4 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r9d, %ecx
	xorl %r11d, %ecx
	addl 16(%rsi), %r8d
	leal -176418897(%r8,%rcx), %r8d
	roll $7, %r8d
	addl %r9d, %r8d
	/* step 5 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r8d, %ecx
	xorl %r10d, %ecx
	addl 20(%rsi), %r11d
	leal 1200080426(%r11,%rcx), %r11d
	roll $12, %r11d
	addl %r8d, %r11d
	/* step 6 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r11d, %ecx
	xorl %r9d, %ecx
	addl 24(%rsi), %r10d
	leal -1473231341(%r10,%rcx), %r10d
	roll $17, %r10d
	addl %r11d, %r10d
	/* step 7 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r10d, %ecx
	xorl %r8d, %ecx
	addl 28(%rsi), %r9d
	leal -45705983(%r9,%rcx), %r9d
	roll $22, %r9d
	addl %r10d, %r9d
	/* step 8 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r9d, %ecx
	xorl %r11d, %ecx
	addl 32(%rsi), %r8d
	leal 1770035416(%r8,%rcx), %r8d
	roll $7, %r8d
	addl %r9d, %r8d
	/* step 9 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r8d, %ecx
	xorl %r10d, %ecx
	addl 36(%rsi), %r11d
	leal -1958414417(%r11,%rcx), %r11d
	roll $12, %r11d
	addl %r8d, %r11d
	/* step 10 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r11d, %ecx
	xorl %r9d, %ecx
	addl 40(%rsi), %r10d
	leal -42063(%r10,%rcx), %r10d
	roll $17, %r10d
	addl %r11d, %r10d
	/* step 11 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r10d, %ecx
	xorl %r8d, %ecx
	addl 44(%rsi), %r9d
	leal -1990404162(%r9,%rcx), %r9d
	roll $22, %r9d
	addl %r10d, %r9d
	/* step 12 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r9d, %ecx
	xorl %r11d, %ecx
	addl 48(%rsi), %r8d
	leal 1804603682(%r8,%rcx), %r8d
	roll $7, %r8d
	addl %r9d, %r8d
	/* step 13 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r8d, %ecx
	xorl %r10d, %ecx
	addl 52(%rsi), %r11d
	leal -40341101(%r11,%rcx), %r11d
	roll $12, %r11d
	addl %r8d, %r11d
	/* step 14 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r11d, %ecx
	xorl %r9d, %ecx
	addl 56(%rsi), %r10d
	leal -1502002290(%r10,%rcx), %r10d
	roll $17, %r10d
	addl %r11d, %r10d
	/* step 15 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r10d, %ecx
	xorl %r8d, %ecx
	addl 60(%rsi), %r9d
	leal 1236535329(%r9,%rcx), %r9d
	roll $22, %r9d
	addl %r10d, %r9d
	/* step 16 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r11d, %ecx
	xorl %r10d, %ecx
	addl 4(%rsi), %r8d
	leal -165796510(%r8,%rcx), %r8d
	roll $5, %r8d
	addl %r9d, %r8d
	/* step 17 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r10d, %ecx
	xorl %r9d, %ecx
	addl 24(%rsi), %r11d
	leal -1069501632(%r11,%rcx), %r11d
	roll $9, %r11d
	addl %r8d, %r11d
	/* step 18 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r9d, %ecx
	xorl %r8d, %ecx
	addl 44(%rsi), %r10d
	leal 643717713(%r10,%rcx), %r10d
	roll $14, %r10d
	addl %r11d, %r10d
	/* step 19 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r8d, %ecx
	xorl %r11d, %ecx
	addl 0(%rsi), %r9d
	leal -373897302(%r9,%rcx), %r9d
	roll $20, %r9d
	addl %r10d, %r9d
	/* step 20 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r11d, %ecx
	xorl %r10d, %ecx
	addl 20(%rsi), %r8d
	leal -701558691(%r8,%rcx), %r8d
	roll $5, %r8d
	addl %r9d, %r8d
	/* step 21 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r10d, %ecx
	xorl %r9d, %ecx
	addl 40(%rsi), %r11d
	leal 38016083(%r11,%rcx), %r11d
	roll $9, %r11d
	addl %r8d, %r11d
	/* step 22 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r9d, %ecx
	xorl %r8d, %ecx
	addl 60(%rsi), %r10d
	leal -660478335(%r10,%rcx), %r10d
	roll $14, %r10d
	addl %r11d, %r10d
	/* step 23 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r8d, %ecx
	xorl %r11d, %ecx
	addl 16(%rsi), %r9d
	leal -405537848(%r9,%rcx), %r9d
	roll $20, %r9d
	addl %r10d, %r9d
	/* step 24 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r11d, %ecx
	xorl %r10d, %ecx
	addl 36(%rsi), %r8d
	leal 568446438(%r8,%rcx), %r8d
	roll $5, %r8d
	addl %r9d, %r8d
	/* step 25 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r10d, %ecx
	xorl %r9d, %ecx
	addl 56(%rsi), %r11d
	leal -1019803690(%r11,%rcx), %r11d
	roll $9, %r11d
	addl %r8d, %r11d
	/* step 26 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r9d, %ecx
	xorl %r8d, %ecx
	addl 12(%rsi), %r10d
	leal -187363961(%r10,%rcx), %r10d
	roll $14, %r10d
	addl %r11d, %r10d
	/* step 27 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r8d, %ecx
	xorl %r11d, %ecx
	addl 32(%rsi), %r9d
	leal 1163531501(%r9,%rcx), %r9d
	roll $20, %r9d
	addl %r10d, %r9d
	/* step 28 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	andl %r11d, %ecx
	xorl %r10d, %ecx
	addl 52(%rsi), %r8d
	leal -1444681467(%r8,%rcx), %r8d
	roll $5, %r8d
	addl %r9d, %r8d
	/* step 29 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	andl %r10d, %ecx
	xorl %r9d, %ecx
	addl 8(%rsi), %r11d
	leal -51403784(%r11,%rcx), %r11d
	roll $9, %r11d
	addl %r8d, %r11d
	/* step 30 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	andl %r9d, %ecx
	xorl %r8d, %ecx
	addl 28(%rsi), %r10d
	leal 1735328473(%r10,%rcx), %r10d
	roll $14, %r10d
	addl %r11d, %r10d
	/* step 31 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	andl %r8d, %ecx
	xorl %r11d, %ecx
	addl 48(%rsi), %r9d
	leal -1926607734(%r9,%rcx), %r9d
	roll $20, %r9d
	addl %r10d, %r9d
	/* step 32 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	xorl %r11d, %ecx
	addl 20(%rsi), %r8d
	leal -378558(%r8,%rcx), %r8d
	roll $4, %r8d
	addl %r9d, %r8d
	/* step 33 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	xorl %r10d, %ecx
	addl 32(%rsi), %r11d
	leal -2022574463(%r11,%rcx), %r11d
	roll $11, %r11d
	addl %r8d, %r11d
	/* step 34 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	xorl %r9d, %ecx
	addl 44(%rsi), %r10d
	leal 1839030562(%r10,%rcx), %r10d
	roll $16, %r10d
	addl %r11d, %r10d
	/* step 35 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	xorl %r8d, %ecx
	addl 56(%rsi), %r9d
	leal -35309556(%r9,%rcx), %r9d
	roll $23, %r9d
	addl %r10d, %r9d
	/* step 36 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	xorl %r11d, %ecx
	addl 4(%rsi), %r8d
	leal -1530992060(%r8,%rcx), %r8d
	roll $4, %r8d
	addl %r9d, %r8d
	/* step 37 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	xorl %r10d, %ecx
	addl 16(%rsi), %r11d
	leal 1272893353(%r11,%rcx), %r11d
	roll $11, %r11d
	addl %r8d, %r11d
	/* step 38 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	xorl %r9d, %ecx
	addl 28(%rsi), %r10d
	leal -155497632(%r10,%rcx), %r10d
	roll $16, %r10d
	addl %r11d, %r10d
	/* step 39 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	xorl %r8d, %ecx
	addl 40(%rsi), %r9d
	leal -1094730640(%r9,%rcx), %r9d
	roll $23, %r9d
	addl %r10d, %r9d
	/* step 40 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	xorl %r11d, %ecx
	addl 52(%rsi), %r8d
	leal 681279174(%r8,%rcx), %r8d
	roll $4, %r8d
	addl %r9d, %r8d
	/* step 41 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	xorl %r10d, %ecx
	addl 0(%rsi), %r11d
	leal -358537222(%r11,%rcx), %r11d
	roll $11, %r11d
	addl %r8d, %r11d
	/* step 42 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	xorl %r9d, %ecx
	addl 12(%rsi), %r10d
	leal -722521979(%r10,%rcx), %r10d
	roll $16, %r10d
	addl %r11d, %r10d
	/* step 43 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	xorl %r8d, %ecx
	addl 24(%rsi), %r9d
	leal 76029189(%r9,%rcx), %r9d
	roll $23, %r9d
	addl %r10d, %r9d
	/* step 44 */
	movl %r9d, %ecx
	xorl %r10d, %ecx
	xorl %r11d, %ecx
	addl 36(%rsi), %r8d
	leal -640364487(%r8,%rcx), %r8d
	roll $4, %r8d
	addl %r9d, %r8d
	/* step 45 */
	movl %r8d, %ecx
	xorl %r9d, %ecx
	xorl %r10d, %ecx
	addl 48(%rsi), %r11d
	leal -421815835(%r11,%rcx), %r11d
	roll $11, %r11d
	addl %r8d, %r11d
	/* step 46 */
	movl %r11d, %ecx
	xorl %r8d, %ecx
	xorl %r9d, %ecx
	addl 60(%rsi), %r10d
	leal 530742520(%r10,%rcx), %r10d
	roll $16, %r10d
	addl %r11d, %r10d
	/* step 47 */
	movl %r10d, %ecx
	xorl %r11d, %ecx
	xorl %r8d, %ecx
	addl 8(%rsi), %r9d
	leal -995338651(%r9,%rcx), %r9d
	roll $23, %r9d
	addl %r10d, %r9d
	/* step 48 */
	movl %r11d, %ecx
	notl %ecx
	orl %r9d, %ecx
	xorl %r10d, %ecx
	addl 0(%rsi), %r8d
	leal -198630844(%r8,%rcx), %r8d
	roll $6, %r8d
	addl %r9d, %r8d
	/* step 49 */
	movl %r10d, %ecx
	notl %ecx
	orl %r8d, %ecx
	xorl %r9d, %ecx
	addl 28(%rsi), %r11d
	leal 1126891415(%r11,%rcx), %r11d
	roll $10, %r11d
	addl %r8d, %r11d
	/* step 50 */
	movl %r9d, %ecx
	notl %ecx
	orl %r11d, %ecx
	xorl %r8d, %ecx
	addl 56(%rsi), %r10d
	leal -1416354905(%r10,%rcx), %r10d
	roll $15, %r10d
	addl %r11d, %r10d
	/* step 51 */
	movl %r8d, %ecx
	notl %ecx
	orl %r10d, %ecx
	xorl %r11d, %ecx
	addl 20(%rsi), %r9d
	leal -57434055(%r9,%rcx), %r9d
	roll $21, %r9d
	addl %r10d, %r9d
	/* step 52 */
	movl %r11d, %ecx
	notl %ecx
	orl %r9d, %ecx
	xorl %r10d, %ecx
	addl 48(%rsi), %r8d
	leal 1700485571(%r8,%rcx), %r8d
	roll $6, %r8d
	addl %r9d, %r8d
	/* step 53 */
	movl %r10d, %ecx
	notl %ecx
	orl %r8d, %ecx
	xorl %r9d, %ecx
	addl 12(%rsi), %r11d
	leal -1894986606(%r11,%rcx), %r11d
	roll $10, %r11d
	addl %r8d, %r11d
	/* step 54 */
	movl %r9d, %ecx
	notl %ecx
	orl %r11d, %ecx
	xorl %r8d, %ecx
	addl 40(%rsi), %r10d
	leal -1051523(%r10,%rcx), %r10d
	roll $15, %r10d
	addl %r11d, %r10d
	/* step 55 */
	movl %r8d, %ecx
	notl %ecx
	orl %r10d, %ecx
	xorl %r11d, %ecx
	addl 4(%rsi), %r9d
	leal -2054922799(%r9,%rcx), %r9d
	roll $21, %r9d
	addl %r10d, %r9d
	/* step 56 */
	movl %r11d, %ecx
	notl %ecx
	orl %r9d, %ecx
	xorl %r10d, %ecx
	addl 32(%rsi), %r8d
	leal 1873313359(%r8,%rcx), %r8d
	roll $6, %r8d
	addl %r9d, %r8d
	/* step 57 */
	movl %r10d, %ecx
	notl %ecx
	orl %r8d, %ecx
	xorl %r9d, %ecx
	addl 60(%rsi), %r11d
	leal -30611744(%r11,%rcx), %r11d
	roll $10, %r11d
	addl %r8d, %r11d
	/* step 58 */
	movl %r9d, %ecx
	notl %ecx
	orl %r11d, %ecx
	xorl %r8d, %ecx
	addl 24(%rsi), %r10d
	leal -1560198380(%r10,%rcx), %r10d
	roll $15, %r10d
	addl %r11d, %r10d
	/* step 59 */
	movl %r8d, %ecx
	notl %ecx
	orl %r10d, %ecx
	xorl %r11d, %ecx
	addl 52(%rsi), %r9d
	leal 1309151649(%r9,%rcx), %r9d
	roll $21, %r9d
	addl %r10d, %r9d
	/* step 60 */
	movl %r11d, %ecx
	notl %ecx
	orl %r9d, %ecx
	xorl %r10d, %ecx
	addl 16(%rsi), %r8d
	leal -145523070(%r8,%rcx), %r8d
	roll $6, %r8d
	addl %r9d, %r8d
	/* step 61 */
	movl %r10d, %ecx
	notl %ecx
	orl %r8d, %ecx
	xorl %r9d, %ecx
	addl 44(%rsi), %r11d
	leal -1120210379(%r11,%rcx), %r11d
	roll $10, %r11d
	addl %r8d, %r11d
	/* step 62 */
	movl %r9d, %ecx
	notl %ecx
	orl %r11d, %ecx
	xorl %r8d, %ecx
	addl 8(%rsi), %r10d
	leal 718787259(%r10,%rcx), %r10d
	roll $15, %r10d
	addl %r11d, %r10d
	/* step 63 */
	movl %r8d, %ecx
	notl %ecx
	orl %r10d, %ecx
	xorl %r11d, %ecx
	addl 36(%rsi), %r9d
	leal -343485551(%r9,%rcx), %r9d
	roll $21, %r9d
	addl %r10d, %r9d
	addl	%r8d, %r12d
	addl	%r9d, %r13d
	addl	%r10d, %r14d
	addl	%r11d, %r15d
	addq	$64, %rsi
	decq	%rdx
	jnz	.Lmd5_block
	movl	%r12d, 0(%rdi)
	movl	%r13d, 4(%rdi)
	movl	%r14d, 8(%rdi)
	movl	%r15d, 12(%rdi)
	popq	%r15
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r15
	popq	%r14
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r14
	popq	%r13
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r13
	popq	%r12
	.cfi_adjust_cfa_offset -8
	.cfi_restore %r12
.Lmd5_return:
	ret
	.cfi_endproc
	.size	qel_lc_md5_block_asm, .-qel_lc_md5_block_asm

	.section .note.GNU-stack,"",@progbits
