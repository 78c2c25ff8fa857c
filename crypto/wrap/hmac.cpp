/*
 * Keeps an HMAC key as an already keyed library context and signs each message on a throwaway copy
 * of it, so the stored key never absorbs data and can sign again through a const reference. Moves,
 * destruction and the signing copy all cleanse the context they leave behind.
 */
#include "qel_lc/wrap/hmac.h"

#include <cstring>

namespace qel::lc::wrap {

namespace {

// Removes the copy's keyed states from the stack however signing ends.
struct cleansed_copy {
    HMAC_CTX ctx;
    // Zeroed first so the destructor's cleanse acts on a defined context even when the copy below
    // fails.
    cleansed_copy() { hmac_ctx_zero(&ctx); }
    ~cleansed_copy() { hmac_ctx_cleanse(&ctx); }
};

}  // namespace

HmacKey::HmacKey(const DigestAlgorithm& algorithm) noexcept : m_algorithm(&algorithm) { hmac_ctx_zero(&m_ctx); }

HmacKey::HmacKey(HmacKey&& other) noexcept : m_algorithm(other.m_algorithm) {
    hmac_ctx_copy(&m_ctx, &other.m_ctx);
    hmac_ctx_cleanse(&other.m_ctx);
}

HmacKey& HmacKey::operator=(HmacKey&& other) noexcept {
    if (this != &other) {
        m_algorithm = other.m_algorithm;
        hmac_ctx_copy(&m_ctx, &other.m_ctx);
        hmac_ctx_cleanse(&other.m_ctx);
    }
    return *this;
}

HmacKey::~HmacKey() { hmac_ctx_cleanse(&m_ctx); }

tl::expected<HmacKey, Unspecified> hmac_key_new(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key) {
    wrapper_init();
    HmacKey out(algorithm);
    if (HMAC_Init_ex(&out.m_ctx, key.data(), key.size(), digest_descriptor(algorithm), nullptr) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    return out;
}

HmacKey hmac_key_clone(const HmacKey& key) {
    HmacKey copy(*key.m_algorithm);
    // A failed copy aborts rather than returning a key whose context was never keyed.
    if (hmac_ctx_copy(&copy.m_ctx, &key.m_ctx) != 1) fatal(fatal_text::HMAC_CLONE);
    return copy;
}

HmacTag hmac_sign(const HmacKey& key, std::span<const std::uint8_t> data) {
    cleansed_copy copy;
    if (hmac_ctx_copy(&copy.ctx, &key.m_ctx) != 1) fatal(fatal_text::HMAC_CLONE);
    if (HMAC_Update(&copy.ctx, data.data(), data.size()) != 1) fatal("HMAC_Update failed");
    HmacTag tag;
    unsigned length = 0;
    // The length is checked before finalizing so the library never writes more than the tag's
    // fixed buffer holds.
    if (key.m_algorithm->output_len > tag.value.size() || HMAC_Final(&copy.ctx, tag.value.data(), &length) != 1) {
        fatal("HMAC_Final failed");
    }
    tag.length = length;
    return tag;
}

}  // namespace qel::lc::wrap
