/*
 * Exercises the default size-prefixed allocator and the text helpers beside it. Defining sdallocx
 * here gives the library a sized release, so each default block passes through it and is recorded
 * with its address, size and whether its bytes were already zero. The Mem fixture points
 * g_releases at its own vector for each test and detaches it afterwards. prefix_of reads the
 * stored length in front of a block, so tests can check the prefix directly. Other tests cover
 * overflow checks, realloc's always-move rule, constant-time comparison, hex decoding, formatting
 * and pointer alignment.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"

// Stands in for a sized system release so the tests can see each block just before it goes back
// to the heap: its address, its size and whether it was wiped.
namespace {
// One recorded release: the address sdallocx received (the start of the prefix, not the user
// pointer), the full size including the prefix, and whether all those bytes were zero.
struct Release {
    const void* block;
    std::size_t size;
    bool wiped;
};
// Null outside a Mem test, so blocks released by other tests are freed without being recorded.
std::vector<Release>* g_releases = nullptr;
}  // namespace

extern "C" void sdallocx(void* block, std::size_t size, int flags) {
    if (g_releases != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        bool wiped = true;
        for (std::size_t i = 0; i < size; ++i) wiped = wiped && bytes[i] == 0;
        g_releases->push_back({block, size, wiped});
    }
    // Every release from the library is expected to pass flags 0; the block goes back to the heap
    // either way.
    EXPECT_EQ(flags, 0);
    std::free(block);
}

namespace qel::lc {
namespace {

// The trailing underscore keeps clear of the SIZE_MAX macro from the C headers.
constexpr std::size_t SIZE_MAX_ = std::numeric_limits<std::size_t>::max();

class Mem : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear_queue();
        // Set before the test body so every release inside it lands in this fixture's vector;
        // TearDown resets it before m_releases is destroyed.
        g_releases = &m_releases;
    }
    void TearDown() override {
        g_releases = nullptr;
        err_clear_queue();
    }
    std::vector<Release> m_releases;
};

// memcpy reads the length without assuming the prefix address is suitably aligned for a size_t
// load.
std::size_t prefix_of(const void* block) {
    std::size_t length;
    std::memcpy(&length, static_cast<const std::uint8_t*>(block) - MEM_PREFIX_SIZE, sizeof(length));
    return length;
}

TEST_F(Mem, BlocksCarryTheirLengthAndAreWipedWholeOnFree) {
    // Even the empty block gets a prefix holding 0 and is released as 8 bytes.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{4096}}) {
        SCOPED_TRACE(length);
        m_releases.clear();
        void* block = OPENSSL_malloc(length);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(prefix_of(block), length);
        // Filling with 0xa5 means an all-zero release can only come from OPENSSL_free wiping it;
        // the release covers length + 8 bytes, so the prefix must be wiped too.
        std::memset(block, 0xa5, length);
        OPENSSL_free(block);
        ASSERT_EQ(m_releases.size(), 1u);
        EXPECT_EQ(m_releases[0].block, static_cast<std::uint8_t*>(block) - MEM_PREFIX_SIZE);
        EXPECT_EQ(m_releases[0].size, length + MEM_PREFIX_SIZE);
        EXPECT_TRUE(m_releases[0].wiped);
    }
    // Freeing NULL must not reach sdallocx, so the record from the last length stays the only one.
    OPENSSL_free(nullptr);
    EXPECT_TRUE(m_releases.size() == 1);
}

TEST_F(Mem, ZeroLengthBlocksAreDistinct) {
    // Each zero-length block still has its own prefix, so two live allocations cannot share an
    // address.
    void* a = OPENSSL_malloc(0);
    void* b = OPENSSL_malloc(0);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    OPENSSL_free(a);
    OPENSSL_free(b);
}

TEST_F(Mem, LengthsThatOverflowThePrefixFailBeforeTheSystemAllocator) {
    struct Case {
        std::size_t length;
        bool reaches_system;  // the system allocator sets ENOMEM when it refuses (the sanitizers' is
                              // set to refuse with NULL too, as glibc's does)
    };
    const Case cases[] = {
        {SIZE_MAX_, false},
        {SIZE_MAX_ - 7, false},  // 2^64 - 8: the prefix would overflow
        {SIZE_MAX_ - 8, true},   // 2^64 - 9: fits, and the system refuses it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        err_clear_queue();
        // Reset so that ENOMEM can only come from a system allocator reached in this iteration.
        errno = 0;
        EXPECT_EQ(OPENSSL_malloc(c.length), nullptr);
        // SIZE_MAX + 8 and (SIZE_MAX - 7) + 8 wrap, so the library refuses before calling the
        // system and errno stays 0; (SIZE_MAX - 8) + 8 is exactly SIZE_MAX, which the system
        // refuses itself.
        EXPECT_EQ(errno == ENOMEM, c.reaches_system);
        // Both kinds of failure leave the same allocation-failed record.
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::ALLOCATION_FAILED));
    }
    // The record names the allocator's source below the project root.
    EXPECT_STREQ(err_get_state()->entries[err_get_state()->top].file, "crypto/mem/mem.cpp");
}

TEST_F(Mem, CheckedCallocRefusesProductsThatOverflow) {
    struct Case {
        std::size_t count;
        std::size_t size;
        bool ok;
    };
    // 2^32 × 2^32 and (SIZE_MAX / 2 + 1) × 2 both wrap to exactly 0, so they have to be refused
    // from the operands and not from the wrapped product.
    const Case cases[] = {
        {std::size_t{1} << 32, std::size_t{1} << 32, false},
        {SIZE_MAX_, 2, false},
        {SIZE_MAX_ / 2 + 1, 2, false},
        {SIZE_MAX_, 0, true},  // an element size of 0 always fits
        {0, SIZE_MAX_, true},
        {3, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        err_clear_queue();
        auto* block = static_cast<std::uint8_t*>(mem_calloc_checked(c.count, c.size));
        EXPECT_EQ(block != nullptr, c.ok);
        if (block != nullptr) {
            // Only reached for fitting cases, where the product cannot wrap; 0 × SIZE_MAX and
            // SIZE_MAX × 0 give a valid empty block with prefix 0.
            const std::size_t length = c.count * c.size;
            EXPECT_EQ(prefix_of(block), length);
            for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(block[i], 0);
            EXPECT_EQ(err_peek_newest_code(), 0u);
        } else {
            EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::SIZE_OVERFLOW));
        }
        // OPENSSL_free ignores NULL, so the refused cases need no branch here.
        OPENSSL_free(block);
    }
}

TEST_F(Mem, ReallocAlwaysMovesAndWipesTheOldBlock) {
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    // Shrinking, growing, keeping the size and dropping to 0 must each still produce a new block.
    for (const Case c : {Case{32, 8}, Case{8, 100}, Case{16, 16}, Case{5, 0}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        m_releases.clear();
        auto* old_block = static_cast<std::uint8_t*>(OPENSSL_malloc(c.from));
        // Bytes 1, 2, 3 and so on let each kept byte be checked by position, and none equals the
        // wiped value 0.
        for (std::size_t i = 0; i < c.from; ++i) old_block[i] = static_cast<std::uint8_t>(i + 1);
        auto* moved = static_cast<std::uint8_t*>(OPENSSL_realloc(old_block, c.to));
        ASSERT_NE(moved, nullptr);
        EXPECT_NE(moved, old_block);
        EXPECT_EQ(prefix_of(moved), c.to);
        // Only the first min(from, to) bytes carry over; for 5 -> 0 nothing is compared.
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) EXPECT_EQ(moved[i], i + 1);
        ASSERT_EQ(m_releases.size(), 1u);
        // The one release is the whole old block, prefix included: 40 bytes for the 32 -> 8 case.
        EXPECT_EQ(m_releases[0].size, c.from + MEM_PREFIX_SIZE);
        EXPECT_TRUE(m_releases[0].wiped);
        OPENSSL_free(moved);
    }
}

TEST_F(Mem, FailedReallocLeavesTheOldBlockIntact) {
    auto* block = static_cast<char*>(OPENSSL_malloc(6));
    std::memcpy(block, "kept!", 6);
    // SIZE_MAX overflows the prefix, so the call fails before any new block exists and must
    // neither release nor change the old one.
    EXPECT_EQ(OPENSSL_realloc(block, SIZE_MAX_), nullptr);
    EXPECT_TRUE(m_releases.empty());
    EXPECT_STREQ(block, "kept!");
    EXPECT_EQ(prefix_of(block), 6u);
    OPENSSL_free(block);

    void* fresh = OPENSSL_realloc(nullptr, 12);  // a plain allocation
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(prefix_of(fresh), 12u);
    OPENSSL_free(fresh);
}

TEST_F(Mem, DupAndZalloc) {
    EXPECT_EQ(mem_dup("abc", 0), nullptr);
    EXPECT_EQ(err_peek_newest_code(), 0u);
    // Length 4 copies the terminating NUL as well, so the copy can be compared as a C string.
    auto* copy = static_cast<char*>(mem_dup("abc", 4));
    EXPECT_STREQ(copy, "abc");
    OPENSSL_free(copy);
    auto* zeroes = static_cast<std::uint8_t*>(mem_zalloc(64));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroes[i], 0);
    OPENSSL_free(zeroes);
}

TEST_F(Mem, CleanseZeroesAndIgnoresNull) {
    // 33 bytes with only 32 cleansed: the last one, still 0xff afterwards, shows the wipe stops at
    // the given length.
    std::uint8_t buffer[33];
    std::memset(buffer, 0xff, sizeof(buffer));
    mem_cleanse(buffer, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer[i], 0);
    EXPECT_EQ(buffer[32], 0xff);
    mem_cleanse(nullptr, 10);
    // A valid pointer with length 0 must write nothing, even at the byte just past the cleansed
    // range.
    mem_cleanse(buffer + 32, 0);
    EXPECT_EQ(buffer[32], 0xff);
}

// An empty input may come as (NULL, 0): the C library's copy and fill must not see it (under the
// sanitizers that is a report), the helpers must still copy and fill exactly the bytes asked for.
TEST_F(Mem, CopyAndFillTakeNullWithLengthZero) {
    EXPECT_EQ(mem_copy(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(mem_fill(nullptr, 0, 0), nullptr);

    std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(mem_copy(buffer, nullptr, 0), buffer);
    EXPECT_EQ(mem_fill(buffer + 8, 0, 0), buffer + 8);
    const std::uint8_t source[3] = {0xa, 0xb, 0xc};
    EXPECT_EQ(mem_copy(buffer + 1, source, 3), buffer + 1);
    EXPECT_EQ(mem_fill(buffer + 5, 0xee, 2), buffer + 5);
    const std::uint8_t expected[8] = {1, 0xa, 0xb, 0xc, 5, 0xee, 0xee, 8};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
}

TEST_F(Mem, ConstantTimeCompare) {
    std::uint8_t a[40];
    for (int i = 0; i < 40; ++i) a[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t b[40];
    std::memcpy(b, a, sizeof(a));
    EXPECT_EQ(mem_ct_compare(a, b, 40), 0);
    EXPECT_EQ(mem_ct_compare(a, b, 0), 0);
    // Positions at both ends and on both sides of 16-byte boundaries, so a difference is caught
    // wherever it falls.
    for (int position : {0, 15, 16, 31, 39}) {
        // Flipping the top bit makes the pair differ by 0x80; the result must still fall between 1
        // and 255.
        b[position] ^= 0x80;
        const int result = mem_ct_compare(a, b, 40);
        EXPECT_GE(result, 1) << position;
        EXPECT_LE(result, 255) << position;
        // The bytes before the change are equal, so comparing only them must give 0, showing the
        // length bound is kept.
        EXPECT_EQ(mem_ct_compare(a, b, static_cast<std::size_t>(position)), 0) << "prefix before the change";
        b[position] ^= 0x80;
    }
}

TEST(MemText, DigitClassesAndValues) {
    for (int c = 0; c < 256; ++c) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = decimal || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(is_decimal_digit(c), decimal ? 1 : 0) << c;
        EXPECT_EQ(is_hex_digit(c), hex ? 1 : 0) << c;
        // 0xee is not a digit value, so finding it unchanged proves nothing was stored for a
        // rejected character.
        std::uint8_t value = 0xee;
        EXPECT_EQ(hex_digit_value(&value, c), hex ? 1 : 0) << c;
        if (!hex) {
            EXPECT_EQ(value, 0xee) << "nothing stored for " << c;
        }
    }
    std::uint8_t value;
    hex_digit_value(&value, 'F');
    EXPECT_EQ(value, 15);
    hex_digit_value(&value, 'a');
    EXPECT_EQ(value, 10);
    hex_digit_value(&value, '7');
    EXPECT_EQ(value, 7);
}

TEST(MemText, Strnlen) {
    EXPECT_EQ(mem_strnlen("hello", 10), 5u);
    EXPECT_EQ(mem_strnlen("hello", 3), 3u);
    EXPECT_EQ(mem_strnlen("", 3), 0u);
    // A maximum of 0 gives 0 even for a non-empty text.
    EXPECT_EQ(mem_strnlen("x", 0), 0u);
}

TEST(MemText, HexDecode) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::uint8_t> bytes;
    };
    // 32766 'a' characters decode to 16383 bytes of 0xaa, while 32768 characters fail on the
    // length limit even though each is a digit.
    const Case cases[] = {
        {"0aFf", true, {0x0a, 0xff}},
        {"", true, {}},
        {"00017f80", true, {0x00, 0x01, 0x7f, 0x80}},
        {"abc", false, {}},  // odd length
        {"0g", false, {}},   // not a digit
        {"g0", false, {}},
        {"0a ", false, {}},
        {std::string(32766, 'a'), true, std::vector<std::uint8_t>(16383, 0xaa)},
        {std::string(32768, 'a'), false, {}},  // bounded length 32767 is odd
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 16));
        // Seeded with 12345 so the empty case shows that a stored length of 0 is what makes the
        // decoded vector empty.
        std::size_t length = 12345;
        std::uint8_t* bytes = hex_decode(c.text.c_str(), &length);
        EXPECT_EQ(bytes != nullptr, c.ok);
        if (bytes != nullptr) {
            EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + length), c.bytes);
            OPENSSL_free(bytes);
        }
    }
    std::size_t length;
    EXPECT_EQ(hex_decode(nullptr, &length), nullptr);
    EXPECT_EQ(hex_decode("00", nullptr), nullptr);
}

// A variadic wrapper, since format_text_alloc takes a va_list; the attribute lets the compiler
// check each call's arguments against its format.
int format(char** out, text_allocator allocator, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int format(char** out, text_allocator allocator, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int result = format_text_alloc(out, fmt, args, allocator);
    va_end(args);
    return result;
}

TEST(MemText, FormatterGrowsPastItsFirst64Bytes) {
    const std::string long_text(100, 'x');
    for (text_allocator allocator : {text_allocator::SYSTEM, text_allocator::LIBRARY}) {
        struct Case {
            std::string arg;
            std::string expected;
        };
        // A 64-byte buffer holds 63 characters and the NUL, so a 64-character result needs a
        // second print into a larger buffer.
        const Case cases[] = {
            {"", "[]"},
            {std::string(61, 'y'), "[" + std::string(61, 'y') + "]"},  // 63 bytes: fits the first try
            {std::string(62, 'y'), "[" + std::string(62, 'y') + "]"},  // 64 bytes: printed twice
            {long_text, "[" + long_text + "]"},
        };
        for (const Case& c : cases) {
            char* text = nullptr;
            EXPECT_EQ(format(&text, allocator, "[%s]", c.arg.c_str()), static_cast<int>(c.expected.size()));
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), c.expected);
            // Each text must return to the allocator it came from: free for SYSTEM, OPENSSL_free
            // for LIBRARY.
            if (allocator == text_allocator::SYSTEM) {
                std::free(text);
            } else {
                OPENSSL_free(text);
            }
        }
    }
}

TEST(MemText, FormatterFailureGivesMinusOneAndEnomem) {
    // A wide character that the C locale cannot encode makes the print itself fail.
    const wchar_t unencodable[] = {static_cast<wchar_t>(0x20ac), 0};
    // Seeded with a non-null value so the test can see the failure path store NULL.
    char* text = reinterpret_cast<char*>(1);
    errno = 0;
    // A print that fails on encoding is reported the same way as a memory shortage: -1, NULL and
    // ENOMEM.
    EXPECT_EQ(format(&text, text_allocator::SYSTEM, "%ls", unencodable), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(MemText, AlignPointer) {
    // With area aligned to 64, area + k is 64-aligned exactly when k is a multiple of 64, so
    // expected results can be written as offsets.
    alignas(64) static std::uint8_t area[256];
    struct Case {
        std::size_t offset;
        std::size_t alignment;
        std::size_t expected;
    };
    // An aligned pointer stays put, 1 and 63 round up to 64, 65 to 128, 5 to 8 with alignment 8,
    // and alignment 1 never moves a pointer.
    const Case cases[] = {{0, 64, 0}, {1, 64, 64}, {63, 64, 64}, {65, 64, 128}, {3, 1, 3}, {5, 8, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(align_pointer(area + c.offset, c.alignment), area + c.expected) << c.offset << " / " << c.alignment;
    }
}

}  // namespace
}  // namespace qel::lc
