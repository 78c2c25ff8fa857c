// What the parameter-generating key types share: the progress bridge from a generator's progress
// record to the context's callback, and the number values of textual control.

#include "crypto/fipsmodule/evp/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

bn_progress_cb* evp_pkey_ctx_progress_bridge(EVP_PKEY_CTX* ctx, bn_progress_cb* storage) {
    if (ctx->progress_callback == nullptr) return nullptr;
    bn_progress_cb_set(storage, bn_progress_to_key_ctx, ctx);
    return storage;
}

int evp_ctrl_str_number(const char* text, int* out) {
    constexpr long long MAX = 2147483647;
    if (text == nullptr || *text == '\0') return 0;
    long long value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > MAX) return 0;
    }
    *out = static_cast<int>(value);
    return 1;
}

}  // namespace qel::lc
