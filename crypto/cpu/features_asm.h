/* The capability features for assembly sources, from the same table as cpu::feature: for each
 * feature, .Lqel_lc_cpu_word_<name> is the byte offset of its word in qel_lc_cpu_capability_vector
 * and .Lqel_lc_cpu_mask_<name> its bit. Features tested together must share a word. */
#pragma once

/* Assembler syntax, not C: the formatter would join ".set .L" into one word. */
/* clang-format off */
#define QEL_LC_CPU_FEATURE(name, word, bit) \
    .set .Lqel_lc_cpu_word_##name, 4 * (word); .set .Lqel_lc_cpu_mask_##name, 1 << (bit);
#include "crypto/cpu/features.def"
#undef QEL_LC_CPU_FEATURE
/* clang-format on */
