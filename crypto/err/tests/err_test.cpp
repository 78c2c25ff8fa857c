/*
 * Tests the per-thread error ring through its public calls and by reading err_state directly. It
 * checks how many errors the ring keeps and which are dropped, how library and reason are packed,
 * and how file and line are recorded. It also checks how attached text is kept, replaced and
 * freed, and that clearing rewinds the indices. Each ErrQueue test starts and ends with an empty
 * queue. The last tests show that another thread gets a separate queue and that err_state_free
 * accepts NULL.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "crypto/err/err.h"
#include "crypto/thread/thread.h"

namespace qel::lc {
namespace {

unsigned live_errors() {
    err_state* state = err_get_state();
    // Unsigned wrap gives the count even after top passes bottom: top 0, bottom 1 gives (0 - 1) &
    // 15 = 15.
    return (state->top - state->bottom) & (ERR_NUM_SLOTS - 1);
}

char* system_text(const char* text) {
    // Allocated with the system allocator because err_attach_text and clear_entry release the text
    // with std::free.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

class ErrQueue : public ::testing::Test {
protected:
    // The queue belongs to the test thread and outlives each test, so leftovers from an earlier
    // test would shift every count.
    void SetUp() override { err_clear_queue(); }
    void TearDown() override { err_clear_queue(); }
};

// Pushes reasons 101, 102, ... in order; the ring keeps the newest 15 at most.
TEST_F(ErrQueue, RingKeepsTheNewestFifteen) {
    struct Case {
        int pushes;
        unsigned live;
        int oldest_reason;  // 0: queue empty
        int newest_reason;
    };
    const Case cases[] = {
        {0, 0, 0, 0},       {1, 1, 101, 101},   {15, 15, 101, 115}, {16, 15, 102, 116},  // the first error is dropped
        {17, 15, 103, 117}, {40, 15, 126, 140},  // wrapped around more than twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pushes);
        // Each case needs its own empty ring, because the cases share one thread.
        err_clear_queue();
        for (int i = 1; i <= c.pushes; ++i) err_push_error(lib::EVP, 0, 100 + i, "crypto/test", i);
        EXPECT_EQ(live_errors(), c.live);
        EXPECT_EQ(err_peek_oldest_code(), c.oldest_reason ? err_pack(lib::EVP, c.oldest_reason) : 0u);
        EXPECT_EQ(err_peek_newest_code(), c.newest_reason ? err_pack(lib::EVP, c.newest_reason) : 0u);
    }
}

TEST_F(ErrQueue, PacksLibraryAndTwelveBitReason) {
    struct Case {
        int library;
        int reason_number;
        std::uint32_t packed;
    };
    const Case cases[] = {
        {lib::EVP, 128, 0x06000080},
        {lib::COMMON, reason::ALLOCATION_FAILED, 0x0e000041},
        {lib::HKDF, 0xfff, 0x1f000fff},
        {lib::RSA, 0x1234, 0x04000234},  // reason cut to its low 12 bits
    };
    for (const Case& c : cases) {
        err_push_error(c.library, 0, c.reason_number, "crypto/test", 1);
        EXPECT_EQ(err_peek_newest_code(), c.packed);
        EXPECT_EQ(err_library(c.packed), c.library);
        EXPECT_EQ(err_reason(c.packed), c.reason_number & 0xfff);
    }
}

TEST_F(ErrQueue, EntryRecordsFileAndLineModulo65536) {
    static const char file[] = "crypto/stack/stack.cpp";
    err_push_error(lib::COMMON, 0, 69, file, 70000);
    // Both calls return the same per-thread state, so this reads the slot that was just filled.
    const err_entry& entry = err_get_state()->entries[err_get_state()->top];
    EXPECT_EQ(entry.file, file);
    // The line is kept in 16 bits, so 70000 is stored as 4464.
    EXPECT_EQ(entry.line, 70000 - 65536);
    EXPECT_EQ(entry.data, nullptr);
}

TEST_F(ErrQueue, AttachKeepsOnlyTheLastTextOfTheNewestError) {
    // No error exists yet, so the text is freed and no slot is touched.
    err_attach_text(system_text("ignored"));  // empty queue: freed, nothing recorded
    for (const err_entry& entry : err_get_state()->entries) EXPECT_EQ(entry.data, nullptr);
    EXPECT_EQ(err_peek_newest_code(), 0u);

    err_push_error(lib::EVP, 0, 128, "crypto/test", 1);
    err_push_error(lib::EVP, 0, 129, "crypto/test", 2);
    err_attach_text(system_text("first"));
    err_attach_text(system_text("second"));
    err_state* state = err_get_state();
    EXPECT_STREQ(state->entries[state->top].data, "second");
    // Text goes only to the slot at `top`, so the older error at the previous slot keeps no text.
    EXPECT_EQ(state->entries[(state->top - 1) & 15].data, nullptr);

    err_attach_formatted_text("algorithm %d", 912);
    EXPECT_STREQ(state->entries[state->top].data, "algorithm 912");
}

TEST_F(ErrQueue, ReusedSlotDropsItsOldText) {
    err_push_error(lib::EVP, 0, 128, "crypto/test", 1);
    err_attach_text(system_text("old"));
    // The text sits in slot 1; pushes two to fifteen of this loop fill slots 2 to 15, the
    // fifteenth lands on slot 0, and the sixteenth reuses slot 1, freeing "old".
    for (int i = 0; i < 16; ++i) err_push_error(lib::EVP, 0, 130, "crypto/test", 2);
    for (const err_entry& entry : err_get_state()->entries) EXPECT_EQ(entry.data, nullptr);
}

TEST_F(ErrQueue, ClearEmptiesAndRestartsAtEntryOne) {
    for (int i = 0; i < 20; ++i) err_push_error(lib::BN, 0, 100, "crypto/test", 1);
    err_attach_text(system_text("text"));
    err_clear_queue();
    EXPECT_EQ(err_peek_oldest_code(), 0u);
    EXPECT_EQ(err_peek_newest_code(), 0u);
    err_push_error(lib::BN, 0, 101, "crypto/test", 1);
    // Clearing sets both indices to 0, so the first push after it lands in slot 1.
    EXPECT_EQ(err_get_state()->top, 1u);
    EXPECT_EQ(err_get_state()->bottom, 0u);
    EXPECT_EQ(err_peek_oldest_code(), err_pack(lib::BN, 101));
}

TEST_F(ErrQueue, EachThreadHasItsOwnQueue) {
    err_push_error(lib::RSA, 0, 141, "crypto/test", 1);
    // Starts non-zero, so a 0 afterwards shows that the peek in the thread really ran.
    std::uint32_t seen_oldest = 1;
    std::uint32_t seen_newest = 1;
    bool state_created = false;
    std::thread([&] {
        // A fresh thread has nothing in the error slot, even though the main thread holds an
        // error.
        EXPECT_EQ(thread_slot_get(THREAD_SLOT_ERR), nullptr);
        seen_oldest = err_peek_oldest_code();
        err_clear_queue();
        seen_newest = err_peek_newest_code();
        // Peeks and clears create the state, though they record nothing.
        state_created = thread_slot_get(THREAD_SLOT_ERR) != nullptr;
        // This push goes to the worker's own queue, so the main thread's newest error below is
        // still the one pushed before the thread started.
        err_push_error(lib::DSA, 0, 100, "crypto/test", 1);
    }).join();
    EXPECT_EQ(seen_oldest, 0u);
    EXPECT_EQ(seen_newest, 0u);
    EXPECT_TRUE(state_created);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::RSA, 141));
}

TEST(ErrStateFree, IgnoresNull) { err_state_free(nullptr); }

}  // namespace
}  // namespace qel::lc
