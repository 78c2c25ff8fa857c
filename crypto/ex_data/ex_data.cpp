/*
 * Keeps the extra-data containers of RSA, DSA and EC keys and empties them on release.
 * CRYPTO_free_ex_data copies the class's callback list under a read lock, then calls each non-null
 * release callback outside the lock. Each callback gets the value at its index: its position in
 * the list plus num_reserved. Afterwards it frees the container and nulls it, so a second release
 * does nothing.
 */
#include "crypto/ex_data/ex_data.h"

#include <climits>

#include "crypto/internal.h"

namespace qel::lc {

ex_data_class g_ex_data_class_rsa = QEL_LC_EX_DATA_CLASS_INIT;
ex_data_class g_ex_data_class_dsa = QEL_LC_EX_DATA_CLASS_INIT;
ex_data_class g_ex_data_class_ec = QEL_LC_EX_DATA_CLASS_INIT;

void ex_data_init_empty(CRYPTO_EX_DATA* ad) { ad->sk = nullptr; }

void* ex_data_get(const CRYPTO_EX_DATA* ad, int index) {
    // A negative index yields NULL before the int is cast to size_t, where it would become a huge
    // index.
    if (index < 0) return nullptr;
    return stack_value(ad->sk, static_cast<std::size_t>(index));
}

void CRYPTO_free_ex_data(ex_data_class* cls, void* object, CRYPTO_EX_DATA* ad) {
    if (ad->sk == nullptr) return;

    // Callbacks run on a copy, outside the lock, so a callback may itself take the class lock.
    stack* funcs = nullptr;
    bool copy_failed = false;
    static_rwlock_read_lock(&cls->lock);
    if (stack_num(cls->funcs) > 0) {
        funcs = stack_dup(cls->funcs);
        copy_failed = funcs == nullptr;
    }
    static_rwlock_read_unlock(&cls->lock);
    // If the copy fails, no callback runs and the container stays in place.
    if (copy_failed) return;

    // Guarantees that every position plus num_reserved fits in an int, so the cast and addition
    // below cannot overflow.
    QEL_LC_ASSERT(stack_num(funcs) <= static_cast<std::size_t>(INT_MAX - cls->num_reserved));
    for (std::size_t i = 0; i < stack_num(funcs); ++i) {
        auto* entry = static_cast<CRYPTO_EX_DATA_FUNCS*>(stack_value(funcs, i));
        if (entry->release_callback == nullptr) continue;
        const int index = static_cast<int>(i) + cls->num_reserved;
        entry->release_callback(object, ex_data_get(ad, index), ad, index, entry->long_arg, entry->ptr_arg);
    }
    stack_free(funcs);
    stack_free(ad->sk);
    ad->sk = nullptr;
}

}  // namespace qel::lc
