#pragma once

// The key-operation context: one key type's operation table bound to a key, an optional peer key,
// the operation in progress and the type's private data. Generators report progress through its
// callback, each report first stored in the two progress fields.

#include <cstdint>

namespace qel::lc {

struct EVP_PKEY;
struct evp_pkey_method;

struct EVP_PKEY_CTX {
    const evp_pkey_method* methods;
    /** Given at creation, stored and copied, never used. */
    void* handle;
    /** Holds one reference each; may be NULL. */
    EVP_PKEY* key;
    EVP_PKEY* peer_key;
    /** The operation code in progress; 0 when none has started. */
    std::int32_t operation;
    /** The key type's private data. */
    void* data;
    /** Read by no operation. */
    void* user_pointer;
    /** When set, parameter and key generators report progress through it. */
    int (*progress_callback)(EVP_PKEY_CTX* ctx);
    /** The last progress report: its event kind and count. */
    std::int32_t progress_event;
    std::int32_t progress_count;
};

}  // namespace qel::lc
