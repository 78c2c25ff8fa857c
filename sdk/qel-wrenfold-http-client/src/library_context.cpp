#include "qel_wrenfold_http_client/library_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_http_client::tls {

OSSL_LIB_CTX* library_context() {
    // Made once and never freed: connections may outlive any owner we could give it.
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) qel_wrenfold_types::fatal::fatal("cannot create the TLS library context");
        // The only provider loaded here; the program's own provider takes its place later.
        if (OSSL_PROVIDER_load(made, "default") == nullptr) {
            qel_wrenfold_types::fatal::fatal("cannot load the TLS library context's provider");
        }
        return made;
    }();
    return ctx;
}

}  // namespace qel_wrenfold_http_client::tls
