/*
 * Defines the first three host-allocator hooks, but not the realloc one, for the whole test
 * binary, so every block the library hands out here is a plain system block. The hooks keep each
 * live block's requested size in a map, and the free hook counts releases and how many arrived all
 * zeroes. The tests check that blocks come straight from the hook, that release wipes them first,
 * that realloc works from the other hooks, and when a refusal leaves an error record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"

// A host allocator for this whole binary: plain system blocks without a prefix, with their sizes
// kept aside, so that the tests can tell which allocator served each call.
namespace {
// A function-local static, so the map is built on first use and exists before any hook runs,
// whatever the order of static initialisation.
std::map<void*, std::size_t>& live_blocks() {
    static std::map<void*, std::size_t> blocks;
    return blocks;
}
int g_frees_seen_wiped = 0;
int g_frees = 0;
bool g_refuse = false;
}  // namespace

namespace qel::lc {

void* OPENSSL_memory_alloc(std::size_t length) {
    if (g_refuse) return nullptr;
    // malloc(0) may give NULL, which the library would take as failure; asking for 1 byte keeps
    // zero-length blocks valid while the map still records 0.
    void* block = std::malloc(length == 0 ? 1 : length);
    live_blocks()[block] = length;
    return block;
}

void OPENSSL_memory_free(void* block) {
    // at() throws for a block this hook never handed out, so a stray release fails the test
    // instead of passing silently.
    const std::size_t size = live_blocks().at(block);
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    bool wiped = true;
    // A block counts as wiped only when each recorded byte is zero; a zero-length block always
    // counts.
    for (std::size_t i = 0; i < size; ++i) wiped = wiped && bytes[i] == 0;
    g_frees_seen_wiped += wiped ? 1 : 0;
    ++g_frees;
    live_blocks().erase(block);
    std::free(block);
}

std::size_t OPENSSL_memory_get_size(void* block) { return live_blocks().at(block); }

namespace {

TEST(HostAllocator, ServesEveryBlockAndGetsThemBackWiped) {
    auto* block = static_cast<std::uint8_t*>(OPENSSL_malloc(24));
    ASSERT_EQ(live_blocks().count(block), 1u) << "the block is the host's own, without a prefix";
    std::memset(block, 0x5a, 24);
    const int frees = g_frees;
    OPENSSL_free(block);
    EXPECT_EQ(g_frees, frees + 1);
    // The counters span the whole binary, so every release so far, including this block filled
    // with 0x5a, must have been wiped.
    EXPECT_EQ(g_frees_seen_wiped, g_frees);
}

TEST(HostAllocator, ReallocIsBuiltFromTheOtherHooks) {
    auto* block = static_cast<char*>(OPENSSL_malloc(10));
    std::memcpy(block, "abcdefghij", 10);
    auto* moved = static_cast<char*>(OPENSSL_realloc(block, 4));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(live_blocks().count(block), 0u);
    EXPECT_EQ(live_blocks().at(moved), 4u);
    EXPECT_EQ(std::memcmp(moved, "abcd", 4), 0);
    OPENSSL_free(moved);
}

TEST(HostAllocator, RefusalIsRecordedOnlyForNonZeroLengths) {
    err_clear_queue();
    g_refuse = true;
    EXPECT_EQ(OPENSSL_malloc(0), nullptr);
    EXPECT_EQ(err_peek_newest_code(), 0u);
    EXPECT_EQ(OPENSSL_malloc(8), nullptr);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::ALLOCATION_FAILED));
    g_refuse = false;
    err_clear_queue();
}

}  // namespace
}  // namespace qel::lc
