/*
 * Exercises the stack through its calls and, where needed, its fields: growth and the never-full
 * rule, insert positions, NULL and range handling, the size limit and its error entry, release
 * order, and shallow duplication. Addresses of entries in a shared int array serve as distinct
 * element pointers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"
#include "crypto/stack/stack.h"

namespace qel::lc {
namespace {

int values[32];

// Reads elements through stack_num and stack_value, so comparisons go through the accessors rather
// than the raw array.
std::vector<void*> contents(const stack* sk) {
    std::vector<void*> out;
    for (std::size_t i = 0; i < stack_num(sk); ++i) out.push_back(stack_value(sk, i));
    return out;
}

TEST(Stack, GrowsByDoublingAndIsNeverFull) {
    struct Case {
        std::size_t pushes;
        std::size_t capacity;
    };
    // Each pair gives a number of pushes and the expected capacity. The array doubles on the push
    // that would leave no free slot, so 4 pushes give 8 and 8 pushes give 16.
    const Case cases[] = {{0, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 32}};
    for (const Case& c : cases) {
        stack* sk = stack_new_null();
        ASSERT_NE(sk, nullptr);
        for (std::size_t i = 0; i < c.pushes; ++i) EXPECT_EQ(stack_push(sk, &values[i]), i + 1);
        EXPECT_EQ(sk->capacity, c.capacity) << c.pushes << " pushes";
        EXPECT_LT(sk->count, sk->capacity);
        for (std::size_t i = 0; i < c.pushes; ++i) EXPECT_EQ(stack_value(sk, i), &values[i]);
        stack_free(sk);
    }
}

TEST(Stack, InsertShiftsOrAppends) {
    struct Case {
        std::size_t index;
        std::vector<void*> expected;
    };
    void* a = &values[0];
    void* b = &values[1];
    void* c = &values[2];
    void* x = &values[9];
    // With three elements, indices 0 to 2 shift the tail right.
    const Case cases[] = {
        {0, {x, a, b, c}},  {1, {a, x, b, c}}, {2, {a, b, x, c}}, {3, {a, b, c, x}},  // at the count: appends
        {99, {a, b, c, x}},                                                           // past the count: appends
    };
    for (const Case& t : cases) {
        stack* sk = stack_new_null();
        stack_push(sk, a);
        stack_push(sk, b);
        stack_push(sk, c);
        // This is set by hand so that the check below shows insert clears it.
        sk->is_sorted = 1;
        EXPECT_EQ(stack_insert(sk, x, t.index), 4u);
        EXPECT_EQ(contents(sk), t.expected) << "index " << t.index;
        EXPECT_EQ(sk->is_sorted, 0);
        stack_free(sk);
    }
}

TEST(Stack, NullAndOutOfRange) {
    EXPECT_EQ(stack_num(nullptr), 0u);
    EXPECT_EQ(stack_value(nullptr, 0), nullptr);
    EXPECT_EQ(stack_insert(nullptr, &values[0], 0), 0u);
    EXPECT_EQ(stack_push(nullptr, &values[0]), 0u);
    stack_free(nullptr);
    stack_pop_free(nullptr, nullptr, nullptr);
    EXPECT_EQ(stack_dup(nullptr), nullptr);

    stack* sk = stack_new_null();
    stack_push(sk, &values[0]);
    EXPECT_EQ(stack_value(sk, 1), nullptr);  // index equal to the count
    // The cast wraps to the largest size_t, which is still not below the count.
    EXPECT_EQ(stack_value(sk, static_cast<std::size_t>(-1)), nullptr);
    stack_free(sk);
}

TEST(Stack, RefusesAnElementPastTheSignedThirtyTwoBitRange) {
    err_clear_queue();
    stack* sk = stack_new_null();
    // Pretend the stack already holds 2^31 - 1 elements: the check comes before any write.
    const std::size_t real_count = sk->count;
    // 0x7fffffff exceeds the 0x7ffffffe limit, so the push fails before it writes to the four-slot
    // array.
    sk->count = 0x7fffffff;
    EXPECT_EQ(stack_push(sk, &values[0]), 0u);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::SIZE_OVERFLOW));
    // The newest error entry also records this source file as its origin.
    EXPECT_STREQ(err_get_state()->entries[err_get_state()->top].file, "crypto/stack/stack.cpp");
    EXPECT_EQ(sk->count, 0x7fffffffu);
    sk->count = real_count;
    stack_free(sk);
    // The queue is cleared so that no queued error reaches later tests.
    err_clear_queue();
}

std::vector<void*> g_released;
void record_release(void* element) { g_released.push_back(element); }
// This trampoline is passed as call_free and only forwards the element to the release function.
void call_release(stack_free_fn release, void* element) { release(element); }

TEST(Stack, PopFreeReleasesNonNullElementsInOrder) {
    g_released.clear();
    stack* sk = stack_new_null();
    // Two NULL entries sit between real ones, to show that they are skipped and that order is
    // kept.
    for (void* e : {static_cast<void*>(&values[0]), static_cast<void*>(nullptr), static_cast<void*>(&values[2]),
                    static_cast<void*>(nullptr), static_cast<void*>(&values[4])}) {
        stack_push(sk, e);
    }
    // This call frees the stack itself, so no stack_free follows.
    stack_pop_free(sk, call_release, record_release);
    EXPECT_EQ(g_released, (std::vector<void*>{&values[0], &values[2], &values[4]}));
}

// This function is only stored, so that dup can be checked to copy the compare pointer; no stack
// operation calls it.
int compare_ints(const void* const* a, const void* const* b) {
    return *static_cast<const int*>(*a) - *static_cast<const int*>(*b);
}

TEST(Stack, DupSharesElementsButNotTheArray) {
    stack* sk = stack_new(compare_ints);
    for (int i = 0; i < 5; ++i) stack_push(sk, &values[i]);
    sk->is_sorted = 1;
    stack* copy = stack_dup(sk);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(contents(copy), contents(sk));
    // Five pushes give both stacks capacity 8, because dup copies the capacity.
    EXPECT_EQ(copy->capacity, sk->capacity);
    EXPECT_EQ(copy->is_sorted, 1);
    EXPECT_EQ(copy->compare, compare_ints);
    EXPECT_NE(copy->items, sk->items);
    // Growing the copy leaves the original's count at 5, because the two arrays are separate.
    stack_push(copy, &values[5]);
    EXPECT_EQ(stack_num(sk), 5u);
    stack_free(copy);
    stack_free(sk);
}

}  // namespace
}  // namespace qel::lc
