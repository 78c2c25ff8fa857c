#include "crypto/cpu/cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qel::lc {

__attribute__((visibility("hidden"), aligned(16))) std::uint32_t cpu_capability_vector[4];

namespace {

constexpr std::uint32_t bit(int n) { return std::uint32_t{1} << n; }

bool vendor_is(const cpuid_snapshot& cpu, const char (&name)[13]) {
    char vendor[12];
    std::memcpy(vendor, &cpu.vendor_ebx, 4);
    std::memcpy(vendor + 4, &cpu.vendor_edx, 4);
    std::memcpy(vendor + 8, &cpu.vendor_ecx, 4);
    return std::memcmp(vendor, name, 12) == 0;
}

// Leaf 1 ECX: AVX-dependent bits; leaf 7 EBX: AVX2 and the AVX-512 bits.
constexpr std::uint32_t ECX1_NEEDS_AVX_STATE = bit(11) | bit(12) | bit(28);
constexpr std::uint32_t EBX7_NEEDS_AVX_STATE = bit(5) | bit(16) | bit(21) | bit(30) | bit(31);

}  // namespace

cpuid_snapshot cpuid_read() {
    cpuid_snapshot cpu;
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    cpu.max_leaf = eax;
    cpu.vendor_ebx = ebx;
    cpu.vendor_edx = edx;
    cpu.vendor_ecx = ecx;
    if (cpu.max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        cpu.leaf7_ebx = ebx;
        cpu.leaf7_ecx = ecx;
    }
    __cpuid(1, eax, ebx, ecx, edx);
    cpu.leaf1_eax = eax;
    cpu.leaf1_ecx = ecx;
    cpu.leaf1_edx = edx;
    // XGETBV faults unless the operating system has enabled it (OSXSAVE).
    if (cpu.leaf1_ecx & bit(27)) {
        std::uint32_t low, high;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        cpu.xcr0 = (std::uint64_t{high} << 32) | low;
    }
#endif
    return cpu;
}

std::array<std::uint32_t, 4> cpu_capabilities_from_cpuid(const cpuid_snapshot& cpu) {
    std::uint32_t edx1 = cpu.leaf1_edx;
    std::uint32_t ecx1 = cpu.leaf1_ecx;
    std::uint32_t ebx7 = cpu.max_leaf >= 7 ? cpu.leaf7_ebx : 0;
    const std::uint32_t ecx7 = cpu.max_leaf >= 7 ? cpu.leaf7_ecx : 0;

    if (vendor_is(cpu, "AuthenticAMD")) {
        const std::uint32_t base_family = (cpu.leaf1_eax >> 8) & 0xf;
        const std::uint32_t extended_family = (cpu.leaf1_eax >> 20) & 0xff;
        // RDRAND is not trusted before family 0x19.
        if (base_family != 15 || extended_family <= 8) ecx1 &= ~bit(30);
    }
    if (vendor_is(cpu, "GenuineIntel")) {
        edx1 = (edx1 & ~bit(20)) | bit(28) | bit(30);
        const std::uint32_t signature = cpu.leaf1_eax & 0x0fff0ff0;
        if (signature == 0x00050670 || signature == 0x00080650) ecx1 &= ~bit(26);
    } else {
        edx1 = (edx1 & ~(bit(20) | bit(30))) | bit(28);
    }

    if (ecx1 & bit(27)) {
        if ((cpu.xcr0 & 6) == 6) {
            ecx1 &= ~bit(11);
        } else {
            ecx1 &= ~ECX1_NEEDS_AVX_STATE;
            ebx7 &= ~EBX7_NEEDS_AVX_STATE;
        }
        if ((cpu.xcr0 & 0xe6) != 0xe6) ebx7 &= ~bit(16);
    } else {
        ecx1 &= ~ECX1_NEEDS_AVX_STATE;
        ebx7 &= ~EBX7_NEEDS_AVX_STATE;
    }
    if (!(ecx1 & bit(26))) ebx7 &= ~bit(19);

    return {edx1, ecx1, ebx7, ecx7};
}

namespace {

std::optional<std::uint64_t> parse_digits(std::string_view text, unsigned base) {
    std::uint64_t value = 0;
    std::size_t used = 0;
    for (; used < text.size(); ++used) {
        const char c = text[used];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;  // wider than 64 bits
        value = value * base + digit;
    }
    if (used == 0) return std::nullopt;
    return value;  // anything after the digits is ignored, such as ":" and the second part
}

// "0x" and hex digits, or decimal digits. An upper-case "0X" is refused rather than read as the
// decimal 0, which would silently replace the pair by nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.starts_with("0x")) return parse_digits(text.substr(2), 16);
    if (text.starts_with("0X")) return std::nullopt;
    return parse_digits(text, 10);
}

}  // namespace

cap_override_outcome cpu_override_evaluate(std::uint64_t pair, std::string_view part, cap_pair which) {
    cap_override_outcome outcome;
    outcome.pair = pair;
    char op = '\0';
    if (!part.empty() && (part.front() == '~' || part.front() == '|')) {
        op = part.front();
        part.remove_prefix(1);
    }
    const std::optional<std::uint64_t> number = parse_number(part);
    if (!number) return outcome;
    outcome.requested = *number;
    if (op == '~') {
        outcome.pair = pair & ~*number;
        return outcome;
    }
    // The Intel flag only steers the choice among kernels that need no more than what the other
    // bits already promise; every other bit must be present to be kept or added.
    const std::uint64_t allowed = pair | (which == cap_pair::WORDS_0_1 ? std::uint64_t{bit(30)} : 0);
    if (*number & ~allowed) {
        outcome.refused = true;
        return outcome;
    }
    outcome.pair = op == '|' ? pair | *number : *number;
    return outcome;
}

std::string cpu_override_fatal_message(std::uint64_t found, std::uint64_t requested) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability requested: 0x%02X 0x%02X.\n",
                  static_cast<unsigned>(found), static_cast<unsigned>(found >> 32), static_cast<unsigned>(requested),
                  static_cast<unsigned>(requested >> 32));
    return text;
}

void cpu_capabilities_override(std::uint32_t* pair, cap_pair which, const char* text) {
    const std::uint64_t found = (std::uint64_t{pair[1]} << 32) | pair[0];
    const cap_override_outcome outcome = cpu_override_evaluate(found, text, which);
    if (outcome.refused) {
        std::fputs(cpu_override_fatal_message(found, outcome.requested).c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }
    pair[0] = static_cast<std::uint32_t>(outcome.pair);
    pair[1] = static_cast<std::uint32_t>(outcome.pair >> 32);
}

void cpu_capabilities_detect() {
    const std::array<std::uint32_t, 4> words = cpu_capabilities_from_cpuid(cpuid_read());
    std::uint32_t vector[4] = {words[0], words[1], words[2], words[3]};
    if (const char* text = std::getenv("OPENSSL_ia32cap")) {
        cpu_capabilities_override(&vector[0], cap_pair::WORDS_0_1, text);
        if (const char* colon = std::strchr(text, ':')) {
            cpu_capabilities_override(&vector[2], cap_pair::WORDS_2_3, colon + 1);
        }
    }
    std::memcpy(cpu_capability_vector, vector, sizeof(vector));
}

namespace {

// Runs from the program's initialisation array, before main and before any library code can
// run. This file also defines the vector, so every reader of a bit links the code that fills it.
__attribute__((constructor(101))) void cpu_capabilities_load_time_init() { cpu_capabilities_detect(); }

}  // namespace

}  // namespace qel::lc
