/*
 * Tests SecretString and SecretBytes: copying, comparing and moving, that the text sits in a heap
 * block apart from the object, that clear and take zero the bytes they leave behind, and that
 * debug, display and stream output show only the redaction marker. Zeroing before release is
 * checked at the heap boundary: the binary replaces global array new and delete, and a test sets
 * g_watched and g_watched_size just before the owner frees a block; delete[] then snapshots that
 * block once and clears the watch. That part is compiled only without AddressSanitizer.
 */
#include "qel_wrenfold_types/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <sstream>

namespace qel_wrenfold_types::secret {
namespace {

// Reads raw bytes through a pointer saved earlier; callers use it on blocks that are still
// allocated, such as a cleared block whose capacity is kept.
bool all_zero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretString, HoldsAndComparesItsText) {
    SecretString a("wJalrXUtnFEMI");
    EXPECT_EQ(a.expose(), "wJalrXUtnFEMI");
    EXPECT_EQ(a.size(), 13u);
    SecretString b = a;  // a copy owns its own block
    EXPECT_EQ(a, b);
    // Different data pointers show the copy owns a separate block rather than sharing the
    // original's.
    EXPECT_NE(a.expose().data(), b.expose().data());
    b.append("x");
    // Appending to the copy leaves the original unchanged, so the two now compare unequal.
    EXPECT_FALSE(a == b);
    SecretString moved = std::move(b);
    EXPECT_EQ(moved.expose(), "wJalrXUtnFEMIx");
    EXPECT_TRUE(SecretString().empty());
}

TEST(SecretString, ShortTextsLiveOnTheHeapNotInline) {
    SecretString s("k");
    const auto* data = reinterpret_cast<const unsigned char*>(s.expose().data());
    const auto* self = reinterpret_cast<const unsigned char*>(&s);
    // The data pointer must lie outside the object's own bytes [self, self + sizeof s), so even a
    // one-character text is not kept inline.
    EXPECT_TRUE(data < self || data >= self + sizeof s);
}

TEST(SecretString, ClearWipesTheWholeCapacity) {
    SecretString s("0123456789");
    s.append("abc");  // grows: capacity beyond size
    // Ten characters plus three gives 13; the ASSERT guards that spare capacity exists, otherwise
    // the check below would not reach bytes beyond the size.
    ASSERT_GT(s.capacity(), s.size());
    const char* block = s.expose().data();
    const std::size_t capacity = s.capacity();
    s.clear();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.capacity(), capacity);  // the block is kept, zeroed
    // Every byte of the capacity is checked, not just the 13 in use.
    EXPECT_TRUE(all_zero(block, capacity));
}

TEST(SecretString, TakeWipesTheSourceString) {
    std::string source = "short";  // small-string buffer
    const char* inline_buffer = source.data();
    // A five-character std::string sits in its own small buffer, so inline_buffer still points
    // into the live `source`; the 100-character case below covers a heap-held source.
    SecretString secret = SecretString::take(source);
    EXPECT_EQ(secret.expose(), "short");
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(all_zero(inline_buffer, 5));

    std::string long_source(100, 'z');
    const char* heap = long_source.data();
    SecretString long_secret = SecretString::take(long_source);
    EXPECT_EQ(long_secret.size(), 100u);
    EXPECT_TRUE(all_zero(heap, 100));
}

TEST(SecretBytes, HoldsComparesAndClears) {
    const std::uint8_t key[] = {1, 2, 3, 4};
    SecretBytes a(key);
    SecretBytes b(key);
    EXPECT_EQ(a, b);
    // expose_mut gives writable access; changing the first byte from 1 to 9 makes the two unequal.
    b.expose_mut()[0] = 9;
    EXPECT_FALSE(a == b);
    const std::uint8_t* block = a.expose().data();
    a.clear();
    EXPECT_TRUE(all_zero(block, 4));
}

TEST(Secret, RendersAndPrintsRedacted) {
    SecretString s("hunter2");
    const std::uint8_t raw[] = {0x68, 0x75};
    SecretBytes b(raw);
    EXPECT_EQ(fmt::debug_string(s), "\"** redacted **\"");
    EXPECT_EQ(fmt::debug_string(b), "\"** redacted **\"");
    EXPECT_EQ(fmt::display_string(s), "** redacted **");
    std::ostringstream os;
    os << s << " " << b;
    EXPECT_EQ(os.str(), "** redacted ** ** redacted **");
}

TEST(Secret, ConstantTimeEqualRespectsLength) {
    const std::uint8_t a[] = {1, 2, 3};
    const std::uint8_t b[] = {1, 2};
    // {1, 2, 3} and {1, 2} share the prefix {1, 2}, so equal leading bytes are not enough when the
    // lengths differ; two empty spans compare equal.
    EXPECT_FALSE(constant_time_equal(a, b));
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace qel_wrenfold_types::secret

#ifndef __SANITIZE_ADDRESS__
// The wipe before release is checked at the heap boundary: this test binary replaces array delete
// and takes a copy of the watched block just before it is freed. (Under AddressSanitizer the
// allocator is the sanitizer's, so this check only runs in the plain build.)
namespace {
// Block whose contents are copied when it is freed; nullptr means nothing is watched.
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
std::vector<std::uint8_t> g_snapshot;
}  // namespace

// Copies g_watched_size bytes of the watched block before std::free, then clears the watch so only
// that one release is captured.
void operator delete[](void* p) noexcept {
    if (p != nullptr && p == g_watched) {
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        g_snapshot.assign(bytes, bytes + g_watched_size);
        g_watched = nullptr;
    }
    std::free(p);
}
// The sized form forwards to the unsized one, so both kinds of array delete pass through the
// watch.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
// Allocates with malloc to pair with the std::free above; a zero-byte request asks for one byte,
// so a null result from malloc(0) is not taken for failure.
void* operator new[](std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

namespace qel_wrenfold_types::secret {
namespace {

TEST(SecretRelease, BlocksAreZeroedBeforeTheyAreFreed) {
    {
        // Seventeen characters; reset frees the block inside the scope, and a snapshot of size 17
        // shows that block went through the replaced delete[].
        auto s = std::make_unique<SecretString>("AKIDEXAMPLESECRET");
        g_watched = s->expose().data();
        g_watched_size = s->capacity();
        s.reset();
    }
    ASSERT_EQ(g_snapshot.size(), 17u);
    EXPECT_TRUE(all_zero(g_snapshot.data(), g_snapshot.size()));

    // Growth moves to a new block; the old one is zeroed before it goes.
    g_snapshot.clear();
    SecretString grow("0123456789");
    g_watched = grow.expose().data();
    g_watched_size = grow.capacity();
    // Appending 64 characters to 10 needs a new block; the 10-byte snapshot shows the old block
    // was zeroed before release, and the check below shows its text was carried over first.
    grow.append(std::string(64, 'q'));
    ASSERT_EQ(g_snapshot.size(), 10u);
    EXPECT_TRUE(all_zero(g_snapshot.data(), g_snapshot.size()));
    EXPECT_EQ(grow.expose().substr(0, 10), "0123456789");
}

}  // namespace
}  // namespace qel_wrenfold_types::secret
#endif
