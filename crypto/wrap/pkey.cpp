/*
 * Turns encoded public keys into owned library key objects and back. KeyObject owns one reference
 * to a library key and aborts when an empty one is used through checked(). SubjectPublicKeyInfo
 * parsing insists the input holds exactly one key of the expected type; EC keys may also arrive as
 * a bare encoded point, and either form must then match the requested curve and pass the library's
 * key check.
 */
#include "qel_lc/wrap/pkey.h"

#include "crypto/wrap/pkey_internal.h"

#include "crypto/bytestring/bytestring.h"
#include "crypto/ec_extra/ec_asn1.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/mem/mem.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

KeyObject& KeyObject::operator=(KeyObject&& other) noexcept {
    if (this != &other) {
        // The key held until now is freed before taking over the other's, whose pointer is cleared
        // so only this object frees it.
        evp_pkey_free(m_key);
        m_key = other.m_key;
        other.m_key = nullptr;
    }
    return *this;
}

EVP_PKEY* KeyObject::checked() const noexcept {
    if (m_key == nullptr) fatal(fatal_text::NON_NULL_PKEY);
    return m_key;
}

// Adds a reference rather than copying, so both objects own the same library key and each one's
// destruction releases one reference.
KeyObject KeyObject::share() const noexcept {
    EVP_PKEY* key = checked();
    if (evp_pkey_up_ref(key) != 1) fatal(fatal_text::INFALLIBLE);
    return KeyObject(key);
}

EVP_PKEY* KeyObject::release() noexcept {
    EVP_PKEY* key = m_key;
    m_key = nullptr;
    return key;
}

tl::expected<KeyObject, KeyRejection> public_key_from_spki(std::span<const std::uint8_t> der, int expected_type) {
    wrapper_init();
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    KeyObject key(evp_parse_public_key_der(&cbs));
    // Bytes after the structure would otherwise be ignored: the input is not one key then.
    if (!key || cbs_remaining_len(&cbs) != 0)
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::InvalidEncoding));
    if (evp_pkey_id(key.get()) != expected_type) {
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::WrongAlgorithm));
    }
    return key;
}

// 415 maps to the P-256 group, 715 to P-384 and 716 to P-521; any other value gives null, which
// ec_key_from_point turns into Unspecified.
const EC_GROUP* ec_group_for_nid(int curve_nid) {
    switch (curve_nid) {
    case 415: return ec_group_p256();
    case 715: return ec_group_p384();
    case 716: return ec_group_p521();
    default: return nullptr;
    }
}

namespace {

int curve_of(const EVP_PKEY* key) {
    const EC_KEY* ec = evp_pkey_get0_ec_key(key);
    const EC_GROUP* group = ec == nullptr ? nullptr : ec_key_get0_group(ec);
    return group == nullptr ? 0 : ec_group_get_curve_name(group);
}

/** The curve and key checks every EC public key passes, however it arrived. */
tl::expected<void, KeyRejection> check_ec_public(const EVP_PKEY* key, int curve_nid) {
    // curve_of gives 0 when the key is not an EC key with a group, reported as UnexpectedError; a
    // named curve other than the requested one is WrongAlgorithm.
    const int curve = curve_of(key);
    if (curve == 0) return tl::make_unexpected(KeyRejection(KeyRejectionReason::UnexpectedError));
    if (curve != curve_nid) return tl::make_unexpected(KeyRejection(KeyRejectionReason::WrongAlgorithm));
    if (ec_key_check_key(evp_pkey_get0_ec_key(key)) != 1) {
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::InconsistentComponents));
    }
    return {};
}

// The point is decoded on the curve's group, given to a new EC_KEY, and that EC_KEY is handed to a
// new key object; each failure frees what was made so far.
tl::expected<KeyObject, KeyRejection> ec_key_from_point(int curve_nid, std::span<const std::uint8_t> encoded) {
    const EC_GROUP* group = ec_group_for_nid(curve_nid);
    if (group == nullptr) return tl::make_unexpected(KeyRejection(KeyRejectionReason::Unspecified));
    if (encoded.empty()) return tl::make_unexpected(KeyRejection(KeyRejectionReason::InvalidEncoding));
    ec_point* point = ec_point_new(group);
    if (point == nullptr) return tl::make_unexpected(KeyRejection(KeyRejectionReason::UnexpectedError));
    if (ec_point_from_bytes(group, point, encoded.data(), encoded.size(), nullptr) != 1) {
        ec_point_free(point);
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::InvalidEncoding));
    }
    EC_KEY* ec = ec_key_new();
    if (ec == nullptr || EC_KEY_set_group(ec, group) != 1) {
        ec_point_free(point);
        ec_key_free(ec);
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::UnexpectedError));
    }
    // The point is freed right after, on success and failure alike, so no later path has to free
    // it.
    const int point_set = ec_key_set_public_key(ec, point);
    ec_point_free(point);
    if (point_set != 1) {
        ec_key_free(ec);
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::InconsistentComponents));
    }
    KeyObject key(evp_pkey_new());
    // On success the key object owns ec; on failure ec is freed here.
    if (!key || evp_pkey_assign_ec_key(key.get(), ec) != 1) {
        ec_key_free(ec);
        return tl::make_unexpected(KeyRejection(KeyRejectionReason::UnexpectedError));
    }
    return key;
}

}  // namespace

tl::expected<KeyObject, KeyRejection> parse_ec_public_key(int curve_nid, std::span<const std::uint8_t> received,
                                                          bool* was_spki) {
    if (was_spki != nullptr) *was_spki = false;
    KeyObject key;
    // Any SPKI failure, including an SPKI of another algorithm, falls through to point decoding,
    // and that path's error is the one the caller sees.
    if (auto spki = public_key_from_spki(received, evp_pkey_type::EC)) {
        key = std::move(*spki);
        if (was_spki != nullptr) *was_spki = true;
    } else {
        auto from_point = ec_key_from_point(curve_nid, received);
        if (!from_point) return tl::make_unexpected(from_point.error());
        key = std::move(*from_point);
    }
    // Both forms end here, so an SPKI on another curve is refused just as a point would be.
    if (auto checked = check_ec_public(key.get(), curve_nid); !checked) return tl::make_unexpected(checked.error());
    return key;
}

tl::expected<std::vector<std::uint8_t>, Unspecified> ec_public_key_bytes(const EVP_PKEY* key) {
    const EC_KEY* ec = evp_pkey_get0_ec_key(key);
    if (ec == nullptr || ec_key_get0_public_key(ec) == nullptr) return tl::make_unexpected(Unspecified{});
    const EC_GROUP* group = ec_key_get0_group(ec);
    const std::size_t bits = static_cast<std::size_t>(evp_pkey_bits(key));
    CBB cbb;
    cbb_zero(&cbb);
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    // The growable buffer starts at an uncompressed point's size: 256 bits give (256+7)/4 = 65 = 1
    // + 2*32, and 521 bits give 528/4 = 132, which | 1 turns into 133 = 1 + 2*66.
    if (cbb_init_growable(&cbb, ((bits + 7) / 4) | 1) != 1 ||
        ec_point_append_encoded(&cbb, group, ec_key_get0_public_key(ec), POINT_CONVERSION_UNCOMPRESSED) != 1 ||
        cbb_finish_buffer(&cbb, &data, &length) != 1) {
        CBB_cleanup(&cbb);
        return tl::make_unexpected(Unspecified{});
    }
    std::vector<std::uint8_t> out(data, data + length);
    OPENSSL_free(data);
    return out;
}

}  // namespace qel::lc::wrap
