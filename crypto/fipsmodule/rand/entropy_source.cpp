#include "crypto/fipsmodule/rand/entropy_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/fipsmodule/rand/jitter.h"
#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

struct seed_tree_node {
    std::uint8_t is_root;
    aes_drbg_state drbg;
    std::uint64_t reseed_interval;
    std::uint64_t reseed_count;
    std::uint64_t generation;
    std::uint8_t generation_known;
    void* jitter;
    // Orders a thread's own draws against the exit scrub of its node.
    rwlock lock;
};

namespace {

constexpr std::uint64_t ROOT_RESEED_INTERVAL = std::uint64_t{1} << 24;
constexpr std::uint64_t NODE_RESEED_INTERVAL = std::uint64_t{1} << 20;
constexpr unsigned JITTER_OVERSAMPLING = 0;
constexpr int JITTER_READ_ATTEMPTS = 3;

// ---- the jitter collector behind the root ----

void* library_jitter_alloc(unsigned oversampling, unsigned flags) {
    return jitter_collector_alloc(oversampling, flags);
}
long library_jitter_read(void* collector, std::uint8_t* out, std::size_t length) {
    return jitter_collector_read(static_cast<jitter_collector*>(collector), out, length);
}
void library_jitter_free(void* collector) { jitter_collector_free(static_cast<jitter_collector*>(collector)); }

const jitter_ops LIBRARY_JITTER = {library_jitter_alloc, library_jitter_read, library_jitter_free};
const jitter_ops* g_jitter = &LIBRARY_JITTER;

// ---- the root ----

static_rwlock g_seed_tree_lock = QEL_LC_STATIC_RWLOCK_INIT;
seed_tree_node* g_seed_tree_root = nullptr;
once_guard g_root_once = QEL_LC_ONCE_INIT;
once_guard g_root_scrub_once = QEL_LC_ONCE_INIT;
bool g_root_uses_os = false;

// A machine whose timer the jitter collector cannot use (a coarse timer, some virtual machines)
// still gets good seeds: the root then takes them from the operating system. Said once per process.
void root_fall_back_to_os(seed_tree_node* root) {
    if (root->jitter != nullptr) {
        g_jitter->free(root->jitter);
        root->jitter = nullptr;
    }
    if (!g_root_uses_os) {
        g_root_uses_os = true;
        std::fprintf(stderr,
                     "QEL-LC: the CPU-jitter entropy source is unusable on this machine; seeding from the "
                     "operating system's entropy instead.\n");
    }
}

// 48 bytes for the root's seed: from the jitter collector, replaced after each failed read, or
// from the operating system once the collector has proved unusable. Caller holds the tree lock
// (or is the root's set-up).
void root_draw_entropy(seed_tree_node* root, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    for (int attempt = 0; attempt < JITTER_READ_ATTEMPTS && root->jitter != nullptr; ++attempt) {
        if (g_jitter->read(root->jitter, out, CTR_DRBG_ENTROPY_LEN) == static_cast<long>(CTR_DRBG_ENTROPY_LEN)) {
            return;
        }
        g_jitter->free(root->jitter);
        root->jitter = g_jitter->alloc(JITTER_OVERSAMPLING, JITTER_FLAG_FIPS);
    }
    root_fall_back_to_os(root);
    os_entropy_fill_blocking(out, CTR_DRBG_ENTROPY_LEN);
}

std::uint64_t generation_or_zero(bool* known) {
    std::uint64_t generation = 0;
    const bool ok = ube_generation_read(&generation) == 1;
    if (known != nullptr) *known = ok;
    return ok ? generation : 0;
}

seed_tree_node* node_new() {
    auto* node = static_cast<seed_tree_node*>(mem_zalloc(sizeof(seed_tree_node)));
    if (node == nullptr) std::abort();
    rwlock_init(&node->lock);
    return node;
}

void seed_tree_root_init() {
    seed_tree_node* root = node_new();
    root->is_root = 1;
    root->reseed_interval = ROOT_RESEED_INTERVAL;
    root->generation = generation_or_zero(nullptr);
    root->jitter = g_jitter->alloc(JITTER_OVERSAMPLING, JITTER_FLAG_FIPS);
    if (root->jitter == nullptr) root_fall_back_to_os(root);

    std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    root_draw_entropy(root, seed);
    if (aes_drbg_instantiate(&root->drbg, seed, nullptr, 0) != 1) std::abort();
    root->reseed_count += 1;
    mem_cleanse(seed, sizeof seed);
    g_seed_tree_root = root;
}

// Draws 48 bytes from a node. The root is drawn from with the tree lock held; a thread's node with
// its own lock held.
void seed_tree_draw(seed_tree_node* node, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]);

// 48 bytes from the root for a thread's node, or from the operating system once the root has been
// released at exit (the process is ending; nothing may use the root's freed state).
void draw_from_root(std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    static_rwlock_write_lock(&g_seed_tree_lock);
    if (g_seed_tree_root == nullptr) {
        static_rwlock_write_unlock(&g_seed_tree_lock);
        os_entropy_fill_blocking(out, CTR_DRBG_ENTROPY_LEN);
        return;
    }
    seed_tree_draw(g_seed_tree_root, out);
    static_rwlock_write_unlock(&g_seed_tree_lock);
}

void seed_tree_draw(seed_tree_node* node, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    if (node == nullptr) std::abort();
    bool reseed = false;
    std::uint64_t generation = 0;
    if (ube_generation_read(&generation) == 1 && generation != node->generation) {
        node->generation = generation;
        reseed = true;
    } else {
        reseed = node->drbg.reseed_counter > node->reseed_interval;
    }
    if (reseed) {
        std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
        if (node->is_root) {
            root_draw_entropy(node, seed);
        } else {
            draw_from_root(seed);
        }
        if (aes_drbg_reseed(&node->drbg, seed, nullptr, 0) != 1) std::abort();
        mem_cleanse(seed, sizeof seed);
        node->reseed_count += 1;
    }

    // A node that cannot see forks or clones mixes fresh operating-system bytes into every draw,
    // so two copies of the process never draw the same seed.
    std::uint8_t additional[32];
    std::size_t additional_len = 0;
    if (!node->is_root && !node->generation_known) {
        os_entropy_fill_blocking(additional, sizeof additional);
        additional_len = sizeof additional;
    }
    if (aes_drbg_generate(&node->drbg, out, CTR_DRBG_ENTROPY_LEN, additional, additional_len) != 1) std::abort();
    mem_cleanse(additional, sizeof additional);
}

// ---- the seed-tree source ----

int seed_tree_node_setup(entropy_source* source) {
    if (source == nullptr) std::abort();
    seed_tree_node* node = node_new();
    crypto_run_once(&g_root_once, seed_tree_root_init);

    std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    draw_from_root(seed);
    if (aes_drbg_instantiate(&node->drbg, seed, nullptr, 0) != 1) std::abort();
    node->reseed_count = 1;
    mem_cleanse(seed, sizeof seed);

    node->is_root = 0;
    node->reseed_interval = NODE_RESEED_INTERVAL;
    bool known = false;
    node->generation = generation_or_zero(&known);
    node->generation_known = known ? 1 : 0;
    source->state = node;
    return 1;
}

void seed_tree_scrub_root() {
    static_rwlock_write_lock(&g_seed_tree_lock);
    seed_tree_node* root = g_seed_tree_root;
    if (root != nullptr) {
        if (!root->is_root) std::abort();
        std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
        os_entropy_fill_opportunistic(seed, sizeof seed);
        if (aes_drbg_reseed(&root->drbg, seed, nullptr, 0) != 1) std::abort();
        mem_cleanse(seed, sizeof seed);
        root->reseed_count += 1;
    }
    static_rwlock_write_unlock(&g_seed_tree_lock);
}

// At exit every thread's node is reseeded from the operating system, so that its state no longer
// determines anything the process handed out.
void seed_tree_scrub_node(entropy_source* source) {
    if (source == nullptr) std::abort();
    crypto_run_once(&g_root_scrub_once, seed_tree_scrub_root);
    seed_tree_node* node = source->state;
    if (node == nullptr) return;
    if (node->is_root) std::abort();
    std::uint8_t seed[CTR_DRBG_ENTROPY_LEN];
    // Zero bytes are used when the kernel's pool is not ready; the reseed still changes the state.
    os_entropy_fill_opportunistic(seed, sizeof seed);
    rwlock_write_lock(&node->lock);
    if (aes_drbg_reseed(&node->drbg, seed, nullptr, 0) != 1) std::abort();
    node->reseed_count += 1;
    rwlock_write_unlock(&node->lock);
    mem_cleanse(seed, sizeof seed);
}

void seed_tree_node_release(entropy_source* source) {
    if (source == nullptr) std::abort();
    if (source->state != nullptr) {
        rwlock_destroy(&source->state->lock);
        OPENSSL_free(source->state);
        source->state = nullptr;
    }
}

int tree_draw_seed(const entropy_source* source, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    if (source == nullptr || out == nullptr) std::abort();
    seed_tree_node* node = source->state;
    if (node == nullptr) std::abort();
    rwlock_write_lock(&node->lock);
    seed_tree_draw(node, out);
    rwlock_write_unlock(&node->lock);
    return 1;
}

int os_draw_48(const entropy_source*, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    os_entropy_fill_blocking(out, CTR_DRBG_ENTROPY_LEN);
    return 1;
}

int rdrand_draw_48(const entropy_source*, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]) {
    return rdrand_fill(out, CTR_DRBG_ENTROPY_LEN);
}

int rdrand_draw_32(const entropy_source*, std::uint8_t out[32]) { return rdrand_fill(out, 32); }

// ---- the operating-system source ----

int os_setup(entropy_source*) { return 1; }
void os_scrub(entropy_source*) {}
void os_release(entropy_source*) {}

once_guard g_tree_methods_once = QEL_LC_ONCE_INIT;
once_guard g_os_methods_once = QEL_LC_ONCE_INIT;
entropy_source_ops g_tree_methods;
entropy_source_ops g_os_methods;

void fill_tree_methods() {
    g_tree_methods = {seed_tree_node_setup, seed_tree_scrub_node, seed_tree_node_release,
                      tree_draw_seed,       os_draw_48,           rdrand_available() ? rdrand_draw_32 : nullptr};
}

void fill_os_methods() {
    g_os_methods = {os_setup, os_scrub, os_release, os_draw_48, rdrand_available() ? rdrand_draw_48 : os_draw_48,
                    nullptr};
}

}  // namespace

entropy_source* entropy_source_new() {
    auto* source = static_cast<entropy_source*>(mem_zalloc(sizeof(entropy_source)));
    if (source == nullptr) return nullptr;
    if (vm_generation_available()) {
        crypto_run_once(&g_os_methods_once, fill_os_methods);
        source->methods = &g_os_methods;
    } else {
        crypto_run_once(&g_tree_methods_once, fill_tree_methods);
        source->methods = &g_tree_methods;
    }
    const entropy_source_ops* m = source->methods;
    if (m->scrub == nullptr || m->release == nullptr || m->draw_seed == nullptr || m->setup == nullptr ||
        m->setup(source) != 1) {
        OPENSSL_free(source);
        return nullptr;
    }
    return source;
}

void seed_tree_release_root() {
    static_rwlock_write_lock(&g_seed_tree_lock);
    seed_tree_node* root = g_seed_tree_root;
    if (root != nullptr) {
        if (!root->is_root) std::abort();
        if (root->jitter != nullptr) g_jitter->free(root->jitter);
        rwlock_destroy(&root->lock);
        OPENSSL_free(root);
        g_seed_tree_root = nullptr;
    }
    static_rwlock_write_unlock(&g_seed_tree_lock);
}

void seed_tree_at_fork(fork_phase phase) { rwlock_at_fork(&g_seed_tree_lock.lock, phase); }

void entropy_source_at_fork(entropy_source* source, fork_phase phase) {
    if (source->state != nullptr) rwlock_at_fork(&source->state->lock, phase);
}

void seed_tree_set_jitter_for_testing(const jitter_ops* ops) { g_jitter = ops != nullptr ? ops : &LIBRARY_JITTER; }

int entropy_source_is_tree(const entropy_source* source) { return source->methods == &g_tree_methods ? 1 : 0; }

std::uint64_t seed_tree_node_reseed_count(const entropy_source* source) {
    return source->state != nullptr ? source->state->reseed_count : 0;
}

void seed_tree_node_set_draws_for_testing(entropy_source* source, std::uint64_t draws) {
    source->state->drbg.reseed_counter = draws + 1;
}

std::uint64_t seed_tree_root_reseed_count() {
    static_rwlock_write_lock(&g_seed_tree_lock);
    const std::uint64_t count = g_seed_tree_root != nullptr ? g_seed_tree_root->reseed_count : 0;
    static_rwlock_write_unlock(&g_seed_tree_lock);
    return count;
}

int seed_tree_root_uses_os_entropy() { return g_root_uses_os ? 1 : 0; }

}  // namespace qel::lc
