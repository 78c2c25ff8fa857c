#pragma once

// The one place where the SDK's TLS objects get their cryptography from.

#include <openssl/types.h>

namespace qel_wrenfold_http_client::tls {

/**
 * The private library context of the SDK's TLS: made once, with its providers loaded, and kept for
 * the life of the process. The process's default library context is never touched.
 */
OSSL_LIB_CTX* library_context();

}  // namespace qel_wrenfold_http_client::tls
