/*
 * Keeps a per-thread ring of 16 error slots that records which library failed, why, and where,
 * with optional owned text per error. err_get_state lazily creates each thread's zeroed state and
 * registers err_state_free as its slot destructor. Every other function starts from that state.
 * Push advances `top` and, when the ring is full, pushes `bottom` ahead to drop the oldest error.
 * Peeks read the slot after `bottom` or at `top`, and clearing frees all texts and rewinds both
 * indices to 0.
 */
#include "crypto/err/err.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "crypto/mem/mem.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

namespace {

// Masking replaces modulo, so ERR_NUM_SLOTS must stay a power of two (16 gives 15).
constexpr unsigned RING_MASK = ERR_NUM_SLOTS - 1;

bool is_empty(const err_state& state) { return state.top == state.bottom; }

void clear_entry(err_entry& entry) {
    std::free(entry.data);
    entry = err_entry{};
}

}  // namespace

err_state* err_get_state() {
    auto* state = static_cast<err_state*>(thread_slot_get(THREAD_SLOT_ERR));
    if (state != nullptr) return state;
    // The system allocator: the state must outlive every library object of this thread.
    state = static_cast<err_state*>(std::calloc(1, sizeof(err_state)));
    // calloc zeroes top and bottom, so a new state starts empty.
    if (state == nullptr) return nullptr;
    // A failed store has already released the state through the destructor.
    if (!thread_slot_set(THREAD_SLOT_ERR, state, err_state_free)) return nullptr;
    return state;
}

void err_push_error(int library, int /*unused*/, int reason_number, const char* file, unsigned line) {
    err_state* state = err_get_state();
    if (state == nullptr) return;
    // Example: after 15 pushes from 0/0, top is 15; the 16th sets top to 0, equal to bottom, so
    // bottom moves to 1 and the oldest live slot becomes 2.
    state->top = (state->top + 1) & RING_MASK;
    if (state->top == state->bottom) state->bottom = (state->bottom + 1) & RING_MASK;
    err_entry& entry = state->entries[state->top];
    // The reused slot may still own text from a dropped error; clearing frees it first.
    clear_entry(entry);
    // Only the pointer is kept, so `file` must outlive the entry.
    entry.file = file;
    entry.packed = err_pack(library, reason_number);
    // Lines above 65535 wrap: 70000 is stored as 4464.
    entry.line = static_cast<std::uint16_t>(line);
}

void err_attach_text(char* text) {
    err_state* state = err_get_state();
    if (state == nullptr || is_empty(*state)) {
        // With no error to attach to, ownership still passes, so the text is freed.
        std::free(text);
        return;
    }
    err_entry& entry = state->entries[state->top];
    std::free(entry.data);
    entry.data = text;
}

void err_attach_formatted_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    const int length = format_text_alloc(&text, format, args, text_allocator::SYSTEM);
    va_end(args);
    if (length < 0) return;
    err_attach_text(text);
}

std::uint32_t err_peek_oldest_code() {
    err_state* state = err_get_state();
    if (state == nullptr || is_empty(*state)) return 0;
    // Bottom itself never holds a live error; the oldest sits one slot after it.
    return state->entries[(state->bottom + 1) & RING_MASK].packed;
}

std::uint32_t err_peek_newest_code() {
    err_state* state = err_get_state();
    if (state == nullptr || is_empty(*state)) return 0;
    return state->entries[state->top].packed;
}

void err_clear_queue() {
    err_state* state = err_get_state();
    if (state == nullptr) return;
    for (err_entry& entry : state->entries) clear_entry(entry);
    state->top = 0;
    state->bottom = 0;
}

void err_state_free(void* raw) {
    auto* state = static_cast<err_state*>(raw);
    if (state == nullptr) return;
    for (err_entry& entry : state->entries) std::free(entry.data);
    std::free(state);
}

}  // namespace qel::lc
