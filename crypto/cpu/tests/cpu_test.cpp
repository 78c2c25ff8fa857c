/*
 * Checks detection and override of the capability vector: cpu_capabilities_from_cpuid is fed
 * hand-built snapshots, so each vendor, signature and XCR0 rule is tested without the real
 * processor, and cpu_override_evaluate is driven with override texts. Tests that change
 * OPENSSL_ia32cap use the CpuEnvironment fixture, rerun cpu_capabilities_detect and read the
 * global vector. Their expected vectors come from expected_under_mask, a separate model that
 * handles clearing parts only. The mask tests tie feature names from features.def to the mask
 * strings the runner passes, through the helpers in cpu_masks.h.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cpu/cpu.h"
#include "crypto/test_support/cpu_masks.h"

namespace qel::lc {
namespace {

constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }
using words = std::array<std::uint32_t, 4>;

// Copies the global vector into a comparable array; each call reads the current words, so a copy
// taken before a redetection keeps the old values.
words live_vector() {
    return {cpu_capability_vector[0], cpu_capability_vector[1], cpu_capability_vector[2], cpu_capability_vector[3]};
}

// Taken after the load-time constructor and before main: the vector is already filled.
const words g_vector_before_main = live_vector();

// Vendor registers as CPUID leaf 0 returns them (EBX, EDX, ECX).
cpuid_snapshot vendor(const char (&name)[13]) {
    // Same byte order that vendor_is reads back: bytes 0-3 go to vendor_ebx, 4-7 to vendor_edx and
    // 8-11 to vendor_ecx; the terminating NUL of the 13-byte literal is not copied.
    cpuid_snapshot cpu;
    std::memcpy(&cpu.vendor_ebx, name, 4);
    std::memcpy(&cpu.vendor_edx, name + 4, 4);
    std::memcpy(&cpu.vendor_ecx, name + 8, 4);
    return cpu;
}

// Bit positions in leaf 1 ECX. Detection clears ECX_BIT11 in every branch (state saved, state
// missing, no OSXSAVE), so no expected word includes it.
constexpr std::uint32_t OSXSAVE = bit(27), XSAVE = bit(26), AVX = bit(28), FMA = bit(12), ECX_BIT11 = bit(11);
constexpr std::uint32_t RDRAND = bit(30), AESNI = bit(25), SSSE3 = bit(9);
constexpr std::uint32_t AVX2 = bit(5), BMI2 = bit(8), ADX = bit(19), AVX512F = bit(16), AVX512DQ = bit(17);
constexpr std::uint32_t AVX512IFMA = bit(21), AVX512BW = bit(30), AVX512VL = bit(31);
constexpr std::uint32_t EBX7_ALL = AVX2 | BMI2 | ADX | AVX512F | AVX512DQ | AVX512IFMA | AVX512BW | AVX512VL;
constexpr std::uint32_t ECX1_ALL = OSXSAVE | XSAVE | AVX | FMA | ECX_BIT11 | RDRAND | AESNI | SSSE3;
// Bit 20 is present so the tests see detection drop it, and bit 28 is absent so they see it added;
// bit 30 is added only for GenuineIntel.
constexpr std::uint32_t EDX1 = bit(24) | bit(20) | bit(0);

// max_leaf 0x16 is at least 7, so detection uses the leaf 7 words. Every tracked bit starts set,
// so each case shows exactly which bits detection removes.
cpuid_snapshot full(const char (&name)[13], std::uint32_t signature, std::uint64_t xcr0) {
    cpuid_snapshot cpu = vendor(name);
    cpu.max_leaf = 0x16;
    cpu.leaf1_eax = signature;
    cpu.leaf1_ecx = ECX1_ALL;
    cpu.leaf1_edx = EDX1;
    cpu.leaf7_ebx = EBX7_ALL;
    cpu.leaf7_ecx = bit(9) | bit(10);
    cpu.xcr0 = xcr0;
    return cpu;
}

TEST(CpuDetection, AdjustsTheRawAnswers) {
    struct Case {
        const char* name;
        cpuid_snapshot cpu;
        words expected;
    };
    // The EDX word detection makes from EDX1 for GenuineIntel and for any other vendor.
    const std::uint32_t intel_edx = (EDX1 & ~bit(20)) | bit(28) | bit(30);
    const std::uint32_t other_edx = (EDX1 & ~bit(20)) | bit(28);
    // Variants of the plain Intel case. max_leaf 6 makes detection treat both leaf 7 words as
    // zero. Clearing OSXSAVE makes it drop every AVX-state bit, whatever xcr0 holds.
    cpuid_snapshot no_leaf7 = full("GenuineIntel", 0x000906e9, 0xe7);
    no_leaf7.max_leaf = 6;
    cpuid_snapshot no_osxsave = full("GenuineIntel", 0x000906e9, 0xe7);
    no_osxsave.leaf1_ecx &= ~OSXSAVE;
    // Signature 0x0005f67f masks with 0x0fff0ff0 to 0x00050670, so XSAVE goes and ADX goes with
    // it. AMD 0x00800f12 has base family 0xf and extended family 8, which is at most 8, so RDRAND
    // goes; 0x00a00f11 (extended 0xa) keeps it. xcr0 0x07 passes mask 6 but not 0xe6, so only
    // AVX512F goes. xcr0 0x03 fails mask 6, so FMA, AVX, AVX2 and four AVX-512 bits go.
    const Case cases[] = {
        {"intel with every state saved",
         full("GenuineIntel", 0x000906e9, 0xe7),
         {intel_edx, ECX1_ALL & ~ECX_BIT11, EBX7_ALL, bit(9) | bit(10)}},
        {"intel signature without trusted XSAVE",
         full("GenuineIntel", 0x00050670 | 0xf00f, 0xe7),
         {intel_edx, ECX1_ALL & ~ECX_BIT11 & ~XSAVE, EBX7_ALL & ~ADX, bit(9) | bit(10)}},
        {"second intel signature",
         full("GenuineIntel", 0x00080650, 0xe7),
         {intel_edx, ECX1_ALL & ~ECX_BIT11 & ~XSAVE, EBX7_ALL & ~ADX, bit(9) | bit(10)}},
        {"amd family 0x17 loses RDRAND",
         full("AuthenticAMD", 0x00800f12, 0xe7),
         {other_edx, ECX1_ALL & ~ECX_BIT11 & ~RDRAND, EBX7_ALL, bit(9) | bit(10)}},
        {"amd family 0x19 keeps RDRAND",
         full("AuthenticAMD", 0x00a00f11, 0xe7),
         {other_edx, ECX1_ALL & ~ECX_BIT11, EBX7_ALL, bit(9) | bit(10)}},
        {"amd family 0x10 loses RDRAND",
         full("AuthenticAMD", 0x00100f22, 0xe7),
         {other_edx, ECX1_ALL & ~ECX_BIT11 & ~RDRAND, EBX7_ALL, bit(9) | bit(10)}},
        {"other vendor",
         full("OtherVendorX", 0x000906e9, 0xe7),
         {other_edx, ECX1_ALL & ~ECX_BIT11, EBX7_ALL, bit(9) | bit(10)}},
        {"no AVX-512 state: only AVX512F cleared",
         full("GenuineIntel", 0x000906e9, 0x07),
         {intel_edx, ECX1_ALL & ~ECX_BIT11, EBX7_ALL & ~AVX512F, bit(9) | bit(10)}},
        {"no AVX state",
         full("GenuineIntel", 0x000906e9, 0x03),
         {intel_edx, ECX1_ALL & ~(ECX_BIT11 | FMA | AVX),
          EBX7_ALL & ~(AVX2 | AVX512F | AVX512IFMA | AVX512BW | AVX512VL), bit(9) | bit(10)}},
        {"no OSXSAVE",
         no_osxsave,
         {intel_edx, ECX1_ALL & ~(OSXSAVE | ECX_BIT11 | FMA | AVX),
          EBX7_ALL & ~(AVX2 | AVX512F | AVX512IFMA | AVX512BW | AVX512VL), bit(9) | bit(10)}},
        {"no leaf 7", no_leaf7, {intel_edx, ECX1_ALL & ~ECX_BIT11, 0, 0}},
    };
    // The loop shares one EXPECT_EQ across all cases, so SCOPED_TRACE puts the case name into any
    // failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cpu_capabilities_from_cpuid(c.cpu), c.expected);
    }
}

// The lower word goes in the low half, the same layout cpu_capabilities_override builds from a
// word array.
constexpr std::uint64_t pair_of(std::uint32_t low, std::uint32_t high) { return (std::uint64_t{high} << 32) | low; }

TEST(CpuOverride, ClearsRestatesAndRefuses) {
    // A typical pair of words 0-1 on an AMD machine (no Intel flag) and of words 2-3.
    const std::uint64_t low_pair = pair_of(0x178bfbff, 0x7ed8320b);
    // In low_pair, word 0 bit 30 and word 1 bit 11 are clear and word 1 bit 25 (0x200000000000000
    // of the pair) is set; in high_pair, word 2 bit 30 is clear.
    const std::uint64_t high_pair = pair_of(0x209c01a9, 0x00000600);
    struct Case {
        const char* text;
        std::uint64_t pair;
        cap_pair which;
        bool refused;
        std::uint64_t after;
    };
    // "~0xffffffffffffffff:~0x5" clears the whole pair, because the number ends at the colon and
    // the second part is not read here. "0x10000000000000000" has 17 hex digits, so parse_digits
    // overflows and returns nothing, and the pair is kept without a refusal. "|0x40000000" passes
    // on words 0-1 only because bit 30 joins the allowed set there. ":~0x80100", "0x", " 0x1" and
    // "-1" have no digit where parsing starts.
    const Case cases[] = {
        // Clearing is never checked.
        {"~0x200000000000000", low_pair, cap_pair::WORDS_0_1, false, low_pair & ~(std::uint64_t{1} << 57)},
        {"~256", high_pair, cap_pair::WORDS_2_3, false, high_pair & ~std::uint64_t{0x100}},
        {"~0x80100", high_pair, cap_pair::WORDS_2_3, false, high_pair & ~std::uint64_t{0x80100}},
        {"~0xffffffffffffffff:~0x5", low_pair, cap_pair::WORDS_0_1, false, 0},
        {"~0x5", 0, cap_pair::WORDS_2_3, false, 0},
        // Replacing or adding what is present.
        {"0x200000000000000", low_pair, cap_pair::WORDS_0_1, false, std::uint64_t{1} << 57},
        {"|0x200000000000000", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"0", high_pair, cap_pair::WORDS_2_3, false, 0},
        // The Intel flag may be asked for on any processor.
        {"0x40000000", low_pair, cap_pair::WORDS_0_1, false, 0x40000000},
        {"|0x40000000", low_pair, cap_pair::WORDS_0_1, false, low_pair | 0x40000000},
        // Absent features are refused.
        {"|0x80000000000", low_pair, cap_pair::WORDS_0_1, true, low_pair},        // word 1 bit 11
        {"0x10000000000000000", low_pair, cap_pair::WORDS_0_1, false, low_pair},  // wider than 64 bits: ignored
        // Bit 30 of words 2-3 is AVX512BW, a real feature: never granted when absent.
        {"|0x40000000", high_pair, cap_pair::WORDS_2_3, true, high_pair},
        // A pair without leaf 7 grants nothing.
        {"0x20", 0, cap_pair::WORDS_2_3, true, 0},
        {"|0x80100", 0, cap_pair::WORDS_2_3, true, 0},
        // Without a readable number the pair stays as it is.
        {"", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"~", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {":~0x80100", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"0x", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"~0xg", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"0X200000000000000", low_pair, cap_pair::WORDS_0_1, false, low_pair},  // not "replace by 0"
        {"~0X200000000000000", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {" 0x1", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"-1", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        {"18446744073709551616", low_pair, cap_pair::WORDS_0_1, false, low_pair},
        // Whatever follows the number is ignored.
        {"~0x200000000000000junk", low_pair, cap_pair::WORDS_0_1, false, low_pair & ~(std::uint64_t{1} << 57)},
    };
    // Both fields are checked: a refused or unreadable part must leave outcome.pair equal to the
    // input pair.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const cap_override_outcome outcome = cpu_override_evaluate(c.pair, c.text, c.which);
        EXPECT_EQ(outcome.refused, c.refused);
        EXPECT_EQ(outcome.pair, c.after);
    }
}

TEST(CpuOverride, FatalMessage) {
    // %02X pads only to two digits and prints upper case, so 0 becomes "00", 0x5 becomes "05" and
    // 0x800 stays "800"; each pair prints its low word first.
    EXPECT_EQ(cpu_override_fatal_message(pair_of(0x178bfbff, 0x7ed8320b), pair_of(0, 0x800)),
              "Fatal Error: HW capability found: 0x178BFBFF 0x7ED8320B, but HW capability requested: 0x00 0x800.\n");
    EXPECT_EQ(cpu_override_fatal_message(0, 0x5),
              "Fatal Error: HW capability found: 0x00 0x00, but HW capability requested: 0x05 0x00.\n");
}

TEST(CpuOverrideDeathTest, RefusedRequestEndsTheProcessWithTheMessage) {
    std::uint32_t pair[2] = {0x178bfbff, 0x7ed8320b};
    // Bit 43 (word 1 bit 11) is clear in 0x7ed8320b, so the request is refused; the pattern is
    // anchored at both ends, so stderr must hold exactly the fatal message.
    EXPECT_DEATH(cpu_capabilities_override(pair, cap_pair::WORDS_0_1, "|0x80000000000"),
                 "^Fatal Error: HW capability found: 0x178BFBFF 0x7ED8320B, but HW capability requested: "
                 "0x00 0x800\\.\n$");
}

// Restores OPENSSL_ia32cap and the vector after a test that changes them.
class CpuEnvironment : public ::testing::Test {
protected:
    // The value is copied because the string getenv points to may be overwritten by the setenv
    // calls the tests make.
    void SetUp() override {
        if (const char* value = std::getenv("OPENSSL_ia32cap")) m_saved = value;
    }
    // Restores the variable exactly as it was found, unset included. It then redetects, so the
    // global vector again matches the environment for the tests that follow.
    void TearDown() override {
        if (m_saved) {
            setenv("OPENSSL_ia32cap", m_saved->c_str(), 1);
        } else {
            unsetenv("OPENSSL_ia32cap");
        }
        cpu_capabilities_detect();
    }
    std::optional<std::string> m_saved;
};

TEST_F(CpuEnvironment, BothPartsOfTheVariableApply) {
    // With no override, the detected vector must equal the raw processor words.
    unsetenv("OPENSSL_ia32cap");
    cpu_capabilities_detect();
    const words detected = live_vector();
    EXPECT_EQ(detected, cpu_capabilities_from_cpuid(cpuid_read()));

    // The first part clears AESNI, word 1 bit 25 (bit 57 of the pair). The part after the colon
    // applies to words 2-3, where 0x80100 clears BMI2 and ADX in word 2.
    setenv("OPENSSL_ia32cap", "~0x200000000000000:~0x80100", 1);
    cpu_capabilities_detect();
    EXPECT_EQ(live_vector(), (words{detected[0], detected[1] & ~AESNI, detected[2] & ~(BMI2 | ADX), detected[3]}));

    // The empty first part is unreadable and changes nothing, but detection still finds the colon
    // and applies the second part.
    setenv("OPENSSL_ia32cap", ":~0x80100", 1);
    cpu_capabilities_detect();
    EXPECT_EQ(live_vector(), (words{detected[0], detected[1], detected[2] & ~(BMI2 | ADX), detected[3]}));

    setenv("OPENSSL_ia32cap", "0X0", 1);  // unreadable: ignored, not a wipe of every feature
    cpu_capabilities_detect();
    EXPECT_EQ(live_vector(), detected);
}

TEST_F(CpuEnvironment, RequestForAnAbsentFeatureIsFatalAtDetection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // setenv runs inside the death statement, so only the child process sees the variable and the
    // parent's environment stays as TearDown expects it.
    EXPECT_DEATH(
        {
            setenv("OPENSSL_ia32cap", "|0x80000000000", 1);  // word 1 bit 11, always cleared
            cpu_capabilities_detect();
        },
        "^Fatal Error: HW capability found: 0x[0-9A-F]+ 0x[0-9A-F]+, but HW capability requested: 0x00 0x800\\.\n$");
}

// Clearing masks of each part ("~N"), as the mask runner passes them.
words expected_under_mask(words detected, const char* mask) {
    // Models the expected vector without cpu_override_evaluate: it splits at the first colon and
    // clears each part's 64-bit number from its own pair of words.
    std::string text = mask;
    const std::size_t colon = text.find(':');
    auto clear = [](std::string part, std::uint32_t& low, std::uint32_t& high) {
        if (part.empty()) return;
        ASSERT_EQ(part[0], '~') << "the mask runner passes clearing masks only";
        // Base 0 lets strtoull read the "0x" hex masks as well as decimal; reading stops at the
        // first character that is not a digit.
        const std::uint64_t number = std::strtoull(part.c_str() + 1, nullptr, 0);
        low &= ~static_cast<std::uint32_t>(number);
        high &= ~static_cast<std::uint32_t>(number >> 32);
    };
    clear(text.substr(0, colon), detected[0], detected[1]);
    if (colon != std::string::npos) clear(text.substr(colon + 1), detected[2], detected[3]);
    return detected;
}

TEST(CpuVector, FilledBeforeMainWithTheEnvironmentsMask) {
    // g_vector_before_main was built from the environment the process started with, which is what
    // getenv returns here as long as earlier fixture tests restored it.
    const words detected = cpu_capabilities_from_cpuid(cpuid_read());
    const char* mask = std::getenv("OPENSSL_ia32cap");
    const words expected = mask == nullptr ? detected : expected_under_mask(detected, mask);
    EXPECT_EQ(g_vector_before_main, expected) << "OPENSSL_ia32cap=" << (mask ? mask : "(unset)");
#if defined(__x86_64__)
    // Every x86-64 processor has SSE2 (word 0 bit 26); only a mask can remove it.
    if (mask == nullptr) {
        EXPECT_TRUE(g_vector_before_main[0] & bit(26));
    }
#endif
}

using cpu::feature;

// Every feature the table names, for checks that walk all of them.
constexpr feature every_feature[] = {
#define QEL_LC_CPU_FEATURE(name, word, bit) feature::name,
#include "crypto/cpu/features.def"
#undef QEL_LC_CPU_FEATURE
};

// A set of features and the mask text that clears exactly them. The first part covers words 0-1
// and the part after the colon covers words 2-3.
struct named_mask {
    std::vector<feature> cleared;
    const char* text;  // as the processor manuals number the bits
};

// ssse3 (word 1 bit 9, the test's SSSE3) gives bit 41 of the pair, 0x20000000000, and avx2 (word 2
// bit 5) gives 0x20 after the colon. An empty first part, as in ":~0x80100", leaves words 0-1
// alone.
const named_mask named_masks[] = {
    {{feature::aesni}, "~0x200000000000000"},
    {{feature::bmi2, feature::adx}, ":~0x80100"},
    {{feature::ssse3, feature::sse41, feature::avx2}, "~0x8020000000000:~0x20"},
    {{feature::avx, feature::shaext, feature::avx2}, "~0x1000000000000000:~0x20000020"},
    {{feature::fxsr, feature::intel, feature::pclmul, feature::movbe, feature::xsave, feature::rdrand},
     "~0x4440000241000000"},
    {{feature::bmi1, feature::avx512f, feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl},
     ":~0xc0230008"},
    {{feature::vaes, feature::vpclmulqdq}, ":~0x60000000000"},
};

TEST(CpuMasks, FeatureNamesGiveTheMaskTextOfTheirBits) {
    for (const named_mask& m : named_masks) EXPECT_EQ(testing::clearing_mask(m.cleared), m.text);
    // clearing_mask_every clears all 64 bits of both pairs, not only the bits that name features.
    EXPECT_EQ(testing::clearing_mask_every(), "~0xffffffffffffffff:~0xffffffffffffffff");
}

// The runner builds its masks from the same names in CMake: each run of this binary must be one
// the tests can name, or the kernel-choice tables of the other tests would never match a run.
TEST(CpuMasks, EachRunsMaskIsOneTheTestsName) {
    const std::string mask = testing::this_run_mask();
    // An empty mask means the mask runner did not start this binary, so there is no mask to match.
    if (mask.empty()) GTEST_SKIP() << "not a mask run";
    // Runs are limited to these three masks; any other mask fails here and is printed in the
    // message.
    const std::string named[] = {testing::clearing_mask({feature::aesni}),
                                 testing::clearing_mask({feature::bmi2, feature::adx}), testing::clearing_mask_every()};
    EXPECT_NE(std::find(std::begin(named), std::end(named), mask), std::end(named)) << mask;
}

TEST_F(CpuEnvironment, ANamedMaskClearsExactlyItsFeatures) {
    unsetenv("OPENSSL_ia32cap");
    cpu_capabilities_detect();
    const words detected = live_vector();
    // For each mask, the vector must equal the separate model, and cpu::has must report a feature
    // exactly when detection found it and the mask did not name it.
    for (const named_mask& m : named_masks) {
        const std::string text = testing::clearing_mask(m.cleared);
        SCOPED_TRACE(text);
        setenv("OPENSSL_ia32cap", text.c_str(), 1);
        cpu_capabilities_detect();
        EXPECT_EQ(live_vector(), expected_under_mask(detected, text.c_str()));
        for (const feature f : every_feature) {
            const bool cleared = std::find(m.cleared.begin(), m.cleared.end(), f) != m.cleared.end();
            // cpu::has reads the global vector afresh, so it sees the vector just redetected; the
            // feature's index goes into the failure message.
            EXPECT_EQ(cpu::has(f), !cleared && cpu::has_in(detected, f)) << static_cast<int>(f);
        }
    }
}

}  // namespace
}  // namespace qel::lc
