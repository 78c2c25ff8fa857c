#pragma once

// The provider's algorithm tables, one list per operation, and the helpers their sources share.

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel_lc/provider.h"

namespace qel::lc::provider {

/** The property every algorithm of the provider carries. */
inline constexpr const char* PROPERTIES = "provider=qel-lc";

extern const OSSL_ALGORITHM DIGESTS[];
extern const OSSL_ALGORITHM MACS[];
extern const OSSL_ALGORITHM KDFS[];
extern const OSSL_ALGORITHM CIPHERS[];
extern const OSSL_ALGORITHM RANDS[];
extern const OSSL_ALGORITHM KEYMGMTS[];
extern const OSSL_ALGORITHM KEYEXCHS[];
extern const OSSL_ALGORITHM KEMS[];
extern const OSSL_ALGORITHM SIGNATURES[];

/** The bytes of an octet-string parameter. */
inline std::span<const std::uint8_t> octets(const void* data, std::size_t size) noexcept {
    return {static_cast<const std::uint8_t*>(data), size};
}

}  // namespace qel::lc::provider
