/*
 * Keeps a pointer array with a count and capacity, both allocated through the library allocator.
 * stack_insert grows the array by doubling so that one free slot always remains, and stack_push
 * appends through it. stack_free releases only the array and header, while stack_pop_free first
 * passes each non-NULL element to a caller trampoline. stack_dup copies the array shallowly.
 */
#include "crypto/stack/stack.h"

#include <cstring>
#include <limits>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::size_t MIN_CAPACITY = 4;
// The count stays within a signed 32-bit index.
constexpr std::size_t MAX_COUNT_BEFORE_INSERT = 0x7ffffffe;

}  // namespace

stack* stack_new(stack_compare_fn compare) {
    // The zeroed header gives count 0 and is_sorted 0 without further stores.
    auto* sk = static_cast<stack*>(mem_zalloc(sizeof(stack)));
    if (sk == nullptr) return nullptr;
    sk->items = static_cast<void**>(mem_calloc_checked(MIN_CAPACITY, sizeof(void*)));
    if (sk->items == nullptr) {
        OPENSSL_free(sk);
        return nullptr;
    }
    sk->capacity = MIN_CAPACITY;
    sk->compare = compare;
    return sk;
}

stack* stack_new_null() { return stack_new(nullptr); }

std::size_t stack_num(const stack* sk) { return sk == nullptr ? 0 : sk->count; }

void* stack_value(const stack* sk, std::size_t index) {
    if (sk == nullptr || index >= sk->count) return nullptr;
    return sk->items[index];
}

std::size_t stack_insert(stack* sk, void* element, std::size_t index) {
    if (sk == nullptr) return 0;
    // After any successful insert the count is therefore at most 0x7fffffff.
    if (sk->count > MAX_COUNT_BEFORE_INSERT) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
        return 0;
    }
    // The array grows whenever only one free slot is left, so it is never full: with capacity 4
    // and count 3, the fourth insert first grows the array to 8.
    if (sk->capacity <= sk->count + 1) {
        std::size_t capacity = sk->capacity * 2;
        if (capacity < sk->capacity) capacity = sk->capacity + 1;  // doubling overflowed
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(void*)) return 0;
        // If realloc fails, the old array still belongs to the stack, so returning 0 leaves the
        // stack unchanged.
        auto* items = static_cast<void**>(OPENSSL_realloc(sk->items, capacity * sizeof(void*)));
        if (items == nullptr) return 0;
        sk->items = items;
        sk->capacity = capacity;
    }
    // An index at or past the count writes at the count, so no gap appears. Otherwise the tail
    // slides right by one: count 3 with index 1 moves two pointers.
    if (index < sk->count) {
        std::memmove(&sk->items[index + 1], &sk->items[index], (sk->count - index) * sizeof(void*));
        sk->items[index] = element;
    } else {
        sk->items[sk->count] = element;
    }
    // This is cleared on every insert, appends included.
    sk->is_sorted = 0;
    return ++sk->count;
}

std::size_t stack_push(stack* sk, void* element) { return stack_insert(sk, element, stack_num(sk)); }

void stack_free(stack* sk) {
    if (sk == nullptr) return;
    OPENSSL_free(sk->items);
    OPENSSL_free(sk);
}

void stack_pop_free(stack* sk, stack_call_free_fn call_free, stack_free_fn release) {
    if (sk == nullptr) return;
    for (std::size_t i = 0; i < sk->count; ++i) {
        if (sk->items[i] != nullptr) call_free(release, sk->items[i]);
    }
    stack_free(sk);
}

stack* stack_dup(const stack* sk) {
    if (sk == nullptr) return nullptr;
    auto* copy = static_cast<stack*>(mem_zalloc(sizeof(stack)));
    if (copy == nullptr) return nullptr;
    // All capacity slots are copied, not just count, so the copy has the same room. Element
    // pointers are shared, not duplicated.
    copy->items = static_cast<void**>(mem_dup(sk->items, sk->capacity * sizeof(void*)));
    if (copy->items == nullptr) {
        OPENSSL_free(copy);
        return nullptr;
    }
    copy->count = sk->count;
    copy->is_sorted = sk->is_sorted;
    copy->capacity = sk->capacity;
    copy->compare = sk->compare;
    return copy;
}

}  // namespace qel::lc
