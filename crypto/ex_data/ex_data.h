#pragma once

// Extra data: values attached to key objects by a class-wide index, with release callbacks that
// run when such an object is freed.

#include <cstdint>

#include "crypto/stack/stack.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

/** An object's extra-data container: NULL while nothing is stored. */
struct CRYPTO_EX_DATA {
    stack* sk;
};

/** Called for each registered index when an object of the class is freed. */
using ex_data_release_fn = void (*)(void* object, void* value, CRYPTO_EX_DATA* ad, int index, std::int64_t long_arg,
                                    void* ptr_arg);

struct CRYPTO_EX_DATA_FUNCS {
    std::int64_t long_arg;
    void* ptr_arg;
    ex_data_release_fn release_callback;  // may be NULL
};

/** The callbacks of one class of objects (RSA, DSA or elliptic-curve keys). */
struct ex_data_class {
    static_rwlock lock;
    stack* funcs;      // of CRYPTO_EX_DATA_FUNCS; NULL while none is registered
    int num_reserved;  // leading indexes that carry no callbacks
};
#define QEL_LC_EX_DATA_CLASS_INIT \
    { QEL_LC_STATIC_RWLOCK_INIT, nullptr, 0 }

/** The classes of the key objects; no callbacks are registered in this program. */
extern ex_data_class g_ex_data_class_rsa;
extern ex_data_class g_ex_data_class_dsa;
extern ex_data_class g_ex_data_class_ec;

/** Sets an object's container to empty. */
void ex_data_init_empty(CRYPTO_EX_DATA* ad);

/** The value at `index`, or NULL. */
void* ex_data_get(const CRYPTO_EX_DATA* ad, int index);

/** Runs the class's release callbacks for `object` and empties its container. */
void CRYPTO_free_ex_data(ex_data_class* cls, void* object, CRYPTO_EX_DATA* ad);

}  // namespace qel::lc
