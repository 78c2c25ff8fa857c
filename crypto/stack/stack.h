#pragma once

// The library's growable array of pointers. A stack has no lock: its owner serialises access.

#include <cstddef>

namespace qel::lc {

using stack_compare_fn = int (*)(const void* const* a, const void* const* b);
using stack_free_fn = void (*)(void* element);
/** Calls a typed release function on one element (a trampoline over the element's real type). */
using stack_call_free_fn = void (*)(stack_free_fn release, void* element);

struct stack {
    std::size_t count;
    void** items;  // library allocator; never completely full
    int is_sorted;
    std::size_t capacity;      // at least 4
    stack_compare_fn compare;  // kept and copied, not used by these operations
};

/** An empty stack of capacity 4, or NULL. */
stack* stack_new(stack_compare_fn compare);
stack* stack_new_null();

/** The element count; 0 for NULL. */
std::size_t stack_num(const stack* sk);

/** The element at `index`, or NULL when the stack is NULL or the index is not below the count. */
void* stack_value(const stack* sk, std::size_t index);

/**
 * Inserts `element` at `index` (an index at or past the end appends). Returns the new count, or 0
 * on failure with the stack unchanged.
 */
std::size_t stack_insert(stack* sk, void* element, std::size_t index);
std::size_t stack_push(stack* sk, void* element);

/** Frees the array and the stack, not the elements; NULL does nothing. */
void stack_free(stack* sk);

/** Releases every non-NULL element in index order through `call_free`, then the stack. */
void stack_pop_free(stack* sk, stack_call_free_fn call_free, stack_free_fn release);

/** A copy sharing the elements, or NULL. */
stack* stack_dup(const stack* sk);

}  // namespace qel::lc
