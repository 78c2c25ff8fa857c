/*
 * Tests ex_data on hand-built containers and on a local class whose callback list is filled
 * directly. `record` appends each release call to g_calls, so a test can check the object, value,
 * index and arguments passed, and the order of the calls.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/ex_data/ex_data.h"

namespace qel::lc {
namespace {

struct Call {
    void* object;
    void* value;
    int index;
    std::int64_t long_arg;
    void* ptr_arg;
};
std::vector<Call> g_calls;

void record(void* object, void* value, CRYPTO_EX_DATA*, int index, std::int64_t long_arg, void* ptr_arg) {
    g_calls.push_back({object, value, index, long_arg, ptr_arg});
}

// Only the addresses matter: they serve as distinct stored values and pointer arguments.
int values[4];

TEST(ExData, GetRefusesNegativeAndMissingIndexes) {
    CRYPTO_EX_DATA ad;
    ex_data_init_empty(&ad);
    EXPECT_EQ(ad.sk, nullptr);
    EXPECT_EQ(ex_data_get(&ad, 0), nullptr);
    ad.sk = stack_new_null();
    stack_push(ad.sk, &values[0]);
    stack_push(ad.sk, &values[1]);
    EXPECT_EQ(ex_data_get(&ad, 1), &values[1]);
    EXPECT_EQ(ex_data_get(&ad, -1), nullptr);
    EXPECT_EQ(ex_data_get(&ad, 2), nullptr);
    stack_free(ad.sk);
}

TEST(ExData, KeyClassesStartWithoutCallbacks) {
    for (ex_data_class* cls : {&g_ex_data_class_rsa, &g_ex_data_class_dsa, &g_ex_data_class_ec}) {
        EXPECT_EQ(stack_num(cls->funcs), 0u);
        EXPECT_EQ(cls->num_reserved, 0);
        CRYPTO_EX_DATA ad;
        ex_data_init_empty(&ad);
        CRYPTO_free_ex_data(cls, &values[0], &ad);  // the untouched container: nothing to do
        EXPECT_EQ(ad.sk, nullptr);
    }
}

TEST(ExData, FreeCallsEveryCallbackWithItsSlotThenEmptiesTheContainer) {
    // Position 0 plus num_reserved 1 gives index 1, which holds values[1]. `silent` has no
    // callback and is skipped, yet it still takes index 2. `third` gets index 3, past the
    // container's two entries, so its value is NULL.
    CRYPTO_EX_DATA_FUNCS first{7, &values[3], record};
    CRYPTO_EX_DATA_FUNCS silent{8, nullptr, nullptr};
    CRYPTO_EX_DATA_FUNCS third{9, nullptr, record};
    ex_data_class cls = QEL_LC_EX_DATA_CLASS_INIT;
    cls.num_reserved = 1;
    cls.funcs = stack_new_null();
    for (CRYPTO_EX_DATA_FUNCS* f : {&first, &silent, &third}) stack_push(cls.funcs, f);

    // Index 0 is reserved; index 1 holds a value; index 3 lies past the container's end.
    CRYPTO_EX_DATA ad;
    ex_data_init_empty(&ad);
    ad.sk = stack_new_null();
    stack_push(ad.sk, nullptr);
    stack_push(ad.sk, &values[1]);

    int object = 0;
    g_calls.clear();
    CRYPTO_free_ex_data(&cls, &object, &ad);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].object, &object);
    EXPECT_EQ(g_calls[0].value, &values[1]);
    EXPECT_EQ(g_calls[0].index, 1);
    EXPECT_EQ(g_calls[0].long_arg, 7);
    EXPECT_EQ(g_calls[0].ptr_arg, &values[3]);
    EXPECT_EQ(g_calls[1].value, nullptr);
    EXPECT_EQ(g_calls[1].index, 3);
    EXPECT_EQ(g_calls[1].long_arg, 9);
    EXPECT_EQ(ad.sk, nullptr);

    // With the container already emptied, a second release calls nobody.
    g_calls.clear();
    // ad.sk is null after the first release, so the function returns before copying the callbacks.
    CRYPTO_free_ex_data(&cls, &object, &ad);
    EXPECT_TRUE(g_calls.empty());
    stack_free(cls.funcs);
}

}  // namespace
}  // namespace qel::lc
