#pragma once

// The provider's algorithm tables, one list per operation, and the helpers their sources share.

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/provider/bridge.h"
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
extern const OSSL_ALGORITHM SIGNATURES[];

/** The bytes of an octet-string parameter. */
inline std::span<const std::uint8_t> octets(const void* data, std::size_t size) noexcept {
    return {static_cast<const std::uint8_t*>(data), size};
}

/** Sets `to` to the digest a string parameter names; false when it is no string or names no digest here. */
inline bool set_digest(std::optional<bridge::DigestId>& to, const OSSL_PARAM* p) noexcept {
    const char* name = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return false;
    to = bridge::digest_by_name(name);
    return to.has_value();
}

}  // namespace qel::lc::provider
