#pragma once

// The library's algorithms as a built-in provider of the system's TLS library: its name, the name
// of its random generator, and the entry point a library context registers it with.

struct ossl_core_handle_st;
struct ossl_dispatch_st;

namespace qel::lc::provider {

/** The name the provider is registered and loaded under; its algorithms carry "provider=qel-lc". */
inline constexpr const char* NAME = "qel-lc";

/** The name of the provider's random generator, for the context's generator chain. */
inline constexpr const char* RANDOM_GENERATOR = "QEL-LC-RAND";

/** The provider's entry point, of the library's provider-initialisation type. */
int init(const ossl_core_handle_st* handle, const ossl_dispatch_st* in, const ossl_dispatch_st** out,
         void** provider_ctx) noexcept;

}  // namespace qel::lc::provider
