#pragma once

// The wrapper's HMAC: a key holds a library HMAC context keyed once; every signature runs on a
// copy of it, so one key signs any number of messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "qel_lc/hmac.h"
#include "qel_lc/wrap/digest.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

/** An HMAC tag: `length` meaningful bytes. */
struct HmacTag {
    std::array<std::uint8_t, 64> value{};
    std::size_t length = 0;

    std::span<const std::uint8_t> as_ref() const { return {value.data(), length}; }
};

/** An HMAC key (the library's keyed context, `LcHmacCtx`). Move-only; wiped when released. */
class HmacKey final {
public:
    HmacKey(HmacKey&& other) noexcept;
    HmacKey& operator=(HmacKey&& other) noexcept;
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;
    ~HmacKey();

    const DigestAlgorithm& algorithm() const noexcept { return *m_algorithm; }

private:
    explicit HmacKey(const DigestAlgorithm& algorithm) noexcept;

    friend tl::expected<HmacKey, Unspecified> hmac_key_new(const DigestAlgorithm& algorithm,
                                                           std::span<const std::uint8_t> key);
    friend HmacKey hmac_key_clone(const HmacKey& key);
    friend HmacTag hmac_sign(const HmacKey& key, std::span<const std::uint8_t> data);

    const DigestAlgorithm* m_algorithm;
    HMAC_CTX m_ctx;
};

/** `Unspecified` when the library refuses the key. */
tl::expected<HmacKey, Unspecified> hmac_key_new(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key);
HmacKey hmac_key_clone(const HmacKey& key);
/** Signs on a copy of the key's context; failures that valid input cannot cause end the process. */
HmacTag hmac_sign(const HmacKey& key, std::span<const std::uint8_t> data);

}  // namespace qel::lc::wrap
