#include "qel_wrenfold_http_client/library_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "qel_lc/provider.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_http_client::tls {

OSSL_LIB_CTX* library_context() {
    // Made once and never freed: connections may outlive any owner we could give it.
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) qel_wrenfold_types::fatal::fatal("cannot create the TLS library context");
        // Every algorithm comes from the program's own provider, the random bytes included; the
        // base provider adds nothing but the decoders of certificates and keys.
        if (OSSL_PROVIDER_add_builtin(made, qel::lc::provider::NAME, &qel::lc::provider::init) != 1 ||
            OSSL_PROVIDER_load(made, qel::lc::provider::NAME) == nullptr ||
            RAND_set_DRBG_type(made, qel::lc::provider::RANDOM_GENERATOR, nullptr, nullptr, nullptr) != 1 ||
            OSSL_PROVIDER_load(made, "base") == nullptr) {
            qel_wrenfold_types::fatal::fatal("cannot load the TLS library context's providers");
        }
        return made;
    }();
    return ctx;
}

}  // namespace qel_wrenfold_http_client::tls
