#include "qel_lc/rand.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

constexpr std::size_t PREDICTION_INPUT_LEN = 32;

static_rwlock g_list_lock = QEL_LC_STATIC_RWLOCK_INIT;
thread_rng_state* g_states = nullptr;
std::atomic<bool> g_exiting{false};

// A seed, and 48 bytes of personalisation (at instantiation) or additional input (at reseeding)
// when the source offers them; gives their length. Any failure ends the process.
std::size_t draw_seed_and_input(const entropy_source* source, std::uint8_t seed[CTR_DRBG_ENTROPY_LEN],
                                std::uint8_t input[CTR_DRBG_ENTROPY_LEN]) {
    const entropy_source_ops* m = source->methods;
    if (m->draw_seed(source, seed) != 1) std::abort();
    if (m->draw_personalization == nullptr) return 0;
    if (m->draw_personalization(source, input) != 1) std::abort();
    return CTR_DRBG_ENTROPY_LEN;
}

// A thread of the parent may hold any of the generator's locks at the moment another thread forks,
// and in the child that thread does not exist to release it. So the forking thread first takes
// every lock, in the library's lock order: the state list, each state's wipe lock, each source's
// node lock, the seed tree, the uniqueness generation. No list, generator or tree is then half
// changed in the copy. The parent releases the locks; the child, which cannot release them (see
// rwlock_at_fork), carries on with new ones. The fork generation itself is read without a lock.
void locks_at_fork(fork_phase phase) {
    // The list lock comes first and goes last: it keeps the list still while the states are walked.
    if (phase == fork_phase::prepare) rwlock_at_fork(&g_list_lock.lock, phase);
    for (thread_rng_state* s = g_states; s != nullptr; s = s->next) rwlock_at_fork(&s->wipe_lock, phase);
    for (thread_rng_state* s = g_states; s != nullptr; s = s->next) entropy_source_at_fork(s->source, phase);
    seed_tree_at_fork(phase);
    ube_at_fork(phase);
    if (phase != fork_phase::prepare) rwlock_at_fork(&g_list_lock.lock, phase);
}

void unlink_state(thread_rng_state* state) {
    if (state->prev != nullptr) {
        state->prev->next = state->next;
    } else {
        g_states = state->next;
    }
    if (state->next != nullptr) state->next->prev = state->prev;
    state->listed = false;
}

// Frees a state that is no longer listed; the allocator wipes the generator and the node.
void release_state(thread_rng_state* state) {
    // A state whose creation failed half-way has neither a source nor a lock yet.
    if (state->source != nullptr) {
        state->source->methods->release(state->source);
        OPENSSL_free(state->source);
        rwlock_destroy(&state->wipe_lock);
    }
    OPENSSL_free(state);
}

void fork_prepare() { locks_at_fork(fork_phase::prepare); }

void fork_parent() { locks_at_fork(fork_phase::parent); }

void fork_child() {
    locks_at_fork(fork_phase::child);
    // Only the forking thread lives on in the child. Every other listed state belongs to a thread
    // that does not exist here: nothing would ever use or free it, and the exit wipe must not meet
    // it. Those copies of other threads' generators are dropped (and wiped) at once.
    const void* own = thread_slot_get(THREAD_SLOT_RAND);
    thread_rng_state* s = g_states;
    while (s != nullptr) {
        thread_rng_state* const next = s->next;
        if (s != own) {
            unlink_state(s);
            release_state(s);
        }
        s = next;
    }
}

once_guard g_fork_handlers_once = QEL_LC_ONCE_INIT;

void register_fork_handlers() {
    // Without the handlers a child of a process whose threads draw could wait forever on a lock.
    if (pthread_atfork(fork_prepare, fork_parent, fork_child) != 0) std::abort();
}

thread_rng_state* create_state(int slot) {
    crypto_run_once(&g_fork_handlers_once, register_fork_handlers);
    auto* state = static_cast<thread_rng_state*>(mem_zalloc(sizeof(thread_rng_state)));
    if (state == nullptr) std::abort();
    if (thread_slot_set(slot, state, thread_rng_state_free) != 1) std::abort();

    state->source = entropy_source_new();
    if (state->source == nullptr) std::abort();

    std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    std::uint8_t personalization[CTR_DRBG_ENTROPY_LEN];
    const std::size_t personalization_len = draw_seed_and_input(state->source, seed, personalization);
    if (aes_drbg_instantiate(&state->drbg, seed, personalization, personalization_len) != 1) std::abort();
    state->generate_calls = 0;
    state->reseed_count = 0;
    std::uint64_t generation = 0;
    state->generation = ube_generation_read(&generation) == 1 ? generation : 0;
    rwlock_init(&state->wipe_lock);
    mem_cleanse(seed, sizeof seed);
    mem_cleanse(personalization, sizeof personalization);

    static_rwlock_write_lock(&g_list_lock);
    if (g_exiting.load()) {
        // Created after the exit wipe: never generates (requests go to the operating system).
        state->wiped = true;
    } else {
        state->next = g_states;
        if (g_states != nullptr) g_states->prev = state;
        g_states = state;
        state->listed = true;
    }
    static_rwlock_write_unlock(&g_list_lock);
    return state;
}

void reseed(thread_rng_state* state) {
    std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    std::uint8_t additional[CTR_DRBG_ENTROPY_LEN];
    const std::size_t additional_len = draw_seed_and_input(state->source, seed, additional);
    rwlock_read_lock(&state->wipe_lock);
    if (!state->wiped) {
        if (aes_drbg_reseed(&state->drbg, seed, additional, additional_len) != 1) std::abort();
        state->reseed_count += 1;
        state->generate_calls = 0;
    }
    mem_cleanse(seed, sizeof seed);
    mem_cleanse(additional, sizeof additional);
}

}  // namespace

void rand_bytes_core(int slot, std::uint8_t* out, std::size_t len, const std::uint8_t user_input[32],
                     int use_user_input) {
    auto* state = static_cast<thread_rng_state*>(thread_slot_get(slot));
    bool must_reseed = false;
    if (state == nullptr) {
        state = create_state(slot);
    } else {
        std::uint64_t generation = 0;
        if (ube_generation_read(&generation) == 1) {
            if (generation != state->generation) {
                state->generation = generation;
                must_reseed = true;
            }
        } else {
            // Without a uniqueness generation a fork or clone cannot be seen: reseed every request.
            must_reseed = true;
        }
    }
    if (out == nullptr) std::abort();

    std::uint8_t prediction_input[PREDICTION_INPUT_LEN] = {};
    bool have_prediction_input = false;
    const entropy_source_ops* m = state->source->methods;
    if (m->draw_prediction_input != nullptr) {
        if (m->draw_prediction_input(state->source, prediction_input) != 1) std::abort();
        have_prediction_input = true;
    }
    if (use_user_input == 1) {
        for (std::size_t i = 0; i < PREDICTION_INPUT_LEN; ++i) prediction_input[i] ^= user_input[i];
        have_prediction_input = true;
    }

    rwlock_read_lock(&state->wipe_lock);
    bool first = true;
    while (len > 0 && !state->wiped) {
        const std::size_t chunk = len < CTR_DRBG_MAX_GENERATE_LENGTH ? len : CTR_DRBG_MAX_GENERATE_LENGTH;
        if (must_reseed || state->generate_calls + 1 > RAND_RESEED_INTERVAL) {
            // Entropy may block on the kernel or the seed tree: the exit wipe must not wait on that.
            rwlock_read_unlock(&state->wipe_lock);
            reseed(state);  // returns with the lock held for reading again
            must_reseed = false;
            if (state->wiped) break;
        }
        const bool with_input = first && have_prediction_input;
        if (aes_drbg_generate(&state->drbg, out, chunk, with_input ? prediction_input : nullptr,
                              with_input ? PREDICTION_INPUT_LEN : 0) != 1) {
            std::abort();
        }
        first = false;
        state->generate_calls += 1;
        out += chunk;
        len -= chunk;
    }
    mem_cleanse(prediction_input, sizeof prediction_input);

    // The process is exiting and this generator was wiped: the rest comes straight from the kernel.
    if (len > 0) os_entropy_fill_blocking(out, len);

    std::uint64_t generation = 0;
    if (ube_generation_read(&generation) == 1 && generation != state->generation) {
        // Forked or cloned during the request: these bytes may exist in another copy too.
        std::abort();
    }
    rwlock_read_unlock(&state->wipe_lock);
}

int rand_bytes(std::uint8_t* out, std::size_t len) {
    if (len == 0) return 1;
    static const std::uint8_t no_input[PREDICTION_INPUT_LEN] = {};
    rand_bytes_core(THREAD_SLOT_RAND, out, len, no_input, 0);
    return 1;
}

void thread_rng_state_free(void* pointer) {
    auto* state = static_cast<thread_rng_state*>(pointer);
    if (state == nullptr) return;
    static_rwlock_write_lock(&g_list_lock);
    if (state->listed) {
        if (g_exiting.load()) {
            // The exit wipe has frozen the list: the state stays as it left it.
            static_rwlock_write_unlock(&g_list_lock);
            return;
        }
        unlink_state(state);
    }
    static_rwlock_write_unlock(&g_list_lock);
    release_state(state);
}

void rng_wipe_all_at_exit() {
    static_rwlock_write_lock(&g_list_lock);
    if (!g_exiting.load()) {
        g_exiting.store(true);
        for (thread_rng_state* s = g_states; s != nullptr; s = s->next) {
            // Waits for a request in progress on that thread; later requests see `wiped`.
            rwlock_write_lock(&s->wipe_lock);
            aes_drbg_wipe(&s->drbg);
            s->wiped = true;
            rwlock_write_unlock(&s->wipe_lock);
        }
        for (thread_rng_state* s = g_states; s != nullptr; s = s->next) s->source->methods->scrub(s->source);
    }
    static_rwlock_write_unlock(&g_list_lock);
}

namespace {

// The library's process finalizers, in their order: the seed tree's root, then every generator.
__attribute__((destructor)) void rand_process_finalizers() {
    seed_tree_release_root();
    rng_wipe_all_at_exit();
}

}  // namespace

const thread_rng_state* rand_thread_state_for_testing() {
    return static_cast<const thread_rng_state*>(thread_slot_get(THREAD_SLOT_RAND));
}

void rand_set_generate_calls_for_testing(std::uint64_t calls) {
    auto* state = static_cast<thread_rng_state*>(thread_slot_get(THREAD_SLOT_RAND));
    if (state != nullptr) state->generate_calls = calls;
}

std::size_t rand_listed_states_for_testing() {
    static_rwlock_read_lock(&g_list_lock);
    std::size_t count = 0;
    for (const thread_rng_state* s = g_states; s != nullptr; s = s->next) ++count;
    static_rwlock_read_unlock(&g_list_lock);
    return count;
}

}  // namespace qel::lc
