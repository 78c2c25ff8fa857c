// The key-type rows of Ed25519, Ed25519ph and X25519: raw keys of 32 bytes and, for Ed25519 and
// X25519, the SubjectPublicKeyInfo and PKCS#8 forms of RFC 8410 (no algorithm parameters; the
// private key is a CurvePrivateKey OCTET STRING inside the PKCS#8 one). A private key always comes
// with the public key computed from it; a given public key must be that one.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/curve25519/curve25519.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t OID_LEN = 3;
constexpr std::uint8_t ED25519_OID[OID_LEN] = {0x2b, 0x65, 0x70};  // 1.3.101.112
constexpr std::uint8_t X25519_OID[OID_LEN] = {0x2b, 0x65, 0x6e};   // 1.3.101.110

/** Where a row's record keeps its two halves. */
struct key_view {
    // NULL only when the key has no record yet.
    const std::uint8_t* pub = nullptr;
    const std::uint8_t* priv = nullptr;  // NULL for a public-only key (or no record)
};

key_view ed25519_view(const EVP_PKEY* key) {
    const auto* record = static_cast<const ed25519_key*>(key->key_data);
    if (record == nullptr) return {};
    // The Ed25519 record keeps the seed and then the public key in one `key` array, so the public
    // half starts at offset ED25519_SEED_LEN and the private half is the seed at offset 0.
    return {record->key + ED25519_SEED_LEN, record->has_private ? record->key : nullptr};
}

key_view x25519_view(const EVP_PKEY* key) {
    const auto* record = static_cast<const x25519_key*>(key->key_data);
    if (record == nullptr) return {};
    return {record->pub, record->has_private ? record->priv : nullptr};
}

// Returns 0, so decoders can end with `return decode_error();`.
int decode_error() {
    QEL_LC_PUT_ERROR(lib::EVP, evp_reason::DECODE_ERROR);
    return 0;
}

/** Replaces the key's record by `record` (the key keeps its type). */
int install(EVP_PKEY* key, void* record) {
    // Reinstalls the key's current method with the new record. It always returns 1, so the setters
    // can end with `return install(...)`.
    evp_pkey_install_method(key, key->key_type, record);
    return 1;
}

/** Copies 32 bytes out, or reports the length when `out` is NULL. */
int copy_out(const std::uint8_t* half, std::uint8_t* out, std::size_t* length) {
    // Example: a 64-byte buffer receives 32 bytes and `*length` becomes 32. A 16-byte buffer fails
    // and is left untouched.
    if (out == nullptr) {
        *length = KEY_LEN;
        return 1;
    }
    if (*length < KEY_LEN) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    std::memcpy(out, half, KEY_LEN);
    *length = KEY_LEN;
    return 1;
}

int get_private(key_view view, std::uint8_t* out, std::size_t* length) {
    // A public-only key reports NOT_A_PRIVATE_KEY, while a key with no record at all has no public
    // half either and reaches get_public's NO_KEY_SET.
    if (view.priv == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    return copy_out(view.priv, out, length);
}

int get_public(key_view view, std::uint8_t* out, std::size_t* length) {
    if (view.pub == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NO_KEY_SET);
        return 0;
    }
    return copy_out(view.pub, out, length);
}

int compare_views(key_view a, key_view b) {
    // Keys compare equal only when both have public halves, so two keys without records give 0.
    return a.pub != nullptr && b.pub != nullptr && std::memcmp(a.pub, b.pub, KEY_LEN) == 0 ? 1 : 0;
}

int decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    // RFC 8410 allows no parameters. The length check is left to the row's set_raw_public, which
    // dispatches through key_type so that one decoder serves both Ed25519 and X25519.
    if (cbs_remaining_len(params) != 0) return decode_error();
    return out->key_type->set_raw_public(out, cbs_data_ptr(key), cbs_remaining_len(key));
}

int decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* pubkey) {
    CBS inner;
    // The CurvePrivateKey OCTET STRING must fill the whole PKCS#8 key contents.
    if (cbs_remaining_len(params) != 0 || !cbs_get_asn1(key, &inner, CBS_ASN1_OCTETSTRING) ||
        cbs_remaining_len(key) != 0) {
        return decode_error();
    }
    const std::uint8_t* pub = nullptr;
    std::size_t pub_len = 0;
    if (pubkey != nullptr) {
        std::uint8_t unused_bits = 0;
        // The [1] public key keeps the BIT STRING unused-bits byte in its contents; only 0 is
        // accepted, and the byte is stripped.
        if (!cbs_read_byte(pubkey, &unused_bits) || unused_bits != 0) return decode_error();
        pub = cbs_data_ptr(pubkey);
        pub_len = cbs_remaining_len(pubkey);
    }
    // The setter checks both lengths and that a given public key equals the one derived from the
    // private key.
    return out->key_type->set_raw_private(out, cbs_data_ptr(&inner), cbs_remaining_len(&inner), pub, pub_len);
}

int encode_public(CBB* out, key_view view, const std::uint8_t* oid) {
    // A key with no record has no public half and is reported as ENCODE_ERROR rather than
    // NO_KEY_SET.
    if (view.pub == nullptr || !evp_marshal_spki(out, oid, OID_LEN, nullptr, 0, view.pub, KEY_LEN)) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

int encode_private(CBB* out, key_view view, const std::uint8_t* oid, bool with_public) {
    if (view.priv == nullptr) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::NOT_A_PRIVATE_KEY);
        return 0;
    }
    // The CurvePrivateKey: OCTET STRING { 32 bytes }, itself the contents of the PKCS#8 OCTET STRING.
    std::uint8_t curve_private_key[2 + KEY_LEN] = {0x04, KEY_LEN};
    // The 0x04 tag and length 32 make a 34-byte inner OCTET STRING, which becomes the PKCS#8
    // private key contents.
    std::memcpy(curve_private_key + 2, view.priv, KEY_LEN);
    const int ok = evp_marshal_pkcs8(out, oid, OID_LEN, nullptr, 0, curve_private_key, sizeof(curve_private_key),
                                     with_public ? view.pub : nullptr, with_public ? KEY_LEN : 0);
    // The stack copy of the private key is wiped whether marshalling succeeded or not.
    mem_cleanse(curve_private_key, sizeof(curve_private_key));
    if (!ok) {
        QEL_LC_PUT_ERROR(lib::EVP, evp_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

/** The slots that differ between the rows only in where the record keeps its halves and the OID. */
template <key_view (*view)(const EVP_PKEY*), const std::uint8_t* oid>
struct row_slots {
    static int get_raw_private(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
        return get_private(view(key), out, length);
    }
    static int get_raw_public(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
        return get_public(view(key), out, length);
    }
    static int compare_public(const EVP_PKEY* a, const EVP_PKEY* b) { return compare_views(view(a), view(b)); }
    static int encode_public_der(CBB* out, const EVP_PKEY* key) { return encode_public(out, view(key), oid); }
    // Without the public key, evp_marshal_pkcs8 writes version 0.
    static int encode_private_der(CBB* out, const EVP_PKEY* key) { return encode_private(out, view(key), oid, false); }
    static int encode_private_der_with_public(CBB* out, const EVP_PKEY* key) {
        return encode_private(out, view(key), oid, true);
    }
};
using ed25519_slots = row_slots<ed25519_view, ED25519_OID>;
using x25519_slots = row_slots<x25519_view, X25519_OID>;

// The same 253 for every key of these rows, whatever its contents.
int key_bits(const EVP_PKEY* /*key*/) { return 253; }

void free_record(EVP_PKEY* key) {
    OPENSSL_free(key->key_data);  // wiped on release
    key->key_data = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ed25519 and Ed25519ph

int ed25519_set_raw_private(EVP_PKEY* key, const std::uint8_t* in, std::size_t length, const std::uint8_t* pub,
                            std::size_t pub_length) {
    // Lengths are checked before any allocation, and a public key is optional.
    if (length != ED25519_SEED_LEN || (pub != nullptr && pub_length != ED25519_PUBLIC_KEY_LEN)) {
        return decode_error();
    }
    auto* record = static_cast<ed25519_key*>(OPENSSL_malloc(sizeof(ed25519_key)));
    if (record == nullptr) return 0;
    std::uint8_t derived[ED25519_PUBLIC_KEY_LEN];
    // Writes the seed and the derived public key into `record->key` and also puts the public key
    // into `derived` for the check below.
    ed25519_keypair_from_seed(derived, record->key, in);
    record->has_private = 1;
    if (pub != nullptr && std::memcmp(pub, derived, sizeof(derived)) != 0) {
        // On a mismatch the key keeps whatever record it had, because install is never reached.
        OPENSSL_free(record);
        return decode_error();
    }
    return install(key, record);
}

int ed25519_set_raw_public(EVP_PKEY* key, const std::uint8_t* in, std::size_t length) {
    if (length != ED25519_PUBLIC_KEY_LEN) return decode_error();
    // Zeroed memory leaves the seed half all zero; has_private 0 keeps view.priv NULL, so the seed
    // half is never read.
    auto* record = static_cast<ed25519_key*>(mem_zalloc(sizeof(ed25519_key)));
    if (record == nullptr) return 0;
    std::memcpy(record->key + ED25519_SEED_LEN, in, ED25519_PUBLIC_KEY_LEN);
    record->has_private = 0;
    return install(key, record);
}

// The largest output is one signature.
int ed25519_max_output_size(const EVP_PKEY* /*key*/) { return static_cast<int>(ED25519_SIGNATURE_LEN); }

// ---------------------------------------------------------------------------------------------
// X25519

int x25519_set_raw_private(EVP_PKEY* key, const std::uint8_t* in, std::size_t length, const std::uint8_t* pub,
                           std::size_t pub_length) {
    if (length != X25519_PRIVATE_KEY_LEN || (pub != nullptr && pub_length != X25519_PUBLIC_VALUE_LEN)) {
        return decode_error();
    }
    auto* record = static_cast<x25519_key*>(OPENSSL_malloc(sizeof(x25519_key)));
    if (record == nullptr) return 0;
    // Kept exactly as given: every use clamps a copy.
    std::memcpy(record->priv, in, X25519_PRIVATE_KEY_LEN);
    // The public half is always derived, so a private key always carries a matching public key.
    x25519_public_from_private(record->pub, record->priv);
    record->has_private = 1;
    if (pub != nullptr && std::memcmp(pub, record->pub, X25519_PUBLIC_VALUE_LEN) != 0) {
        OPENSSL_free(record);
        return decode_error();
    }
    return install(key, record);
}

int x25519_set_raw_public(EVP_PKEY* key, const std::uint8_t* in, std::size_t length) {
    if (length != X25519_PUBLIC_VALUE_LEN) return decode_error();
    // Zeroed, so the private half never holds stale bytes for a public-only key.
    auto* record = static_cast<x25519_key*>(mem_zalloc(sizeof(x25519_key)));
    if (record == nullptr) return 0;
    std::memcpy(record->pub, in, X25519_PUBLIC_VALUE_LEN);
    record->has_private = 0;
    return install(key, record);
}

// The largest output is one shared secret.
int x25519_max_output_size(const EVP_PKEY* /*key*/) { return static_cast<int>(X25519_SHARED_KEY_LEN); }

}  // namespace

// Ed25519 and X25519 share decode_public and decode_private, which dispatch through the key's own
// setters. Ed25519ph has no OID and no DER slots, so row_for_oid's byte match never selects it.
const evp_pkey_asn1_method ed25519_asn1_meth = {
    .key_type_id = evp_pkey_type::ED25519,
    .oid = {0x2b, 0x65, 0x70},
    .oid_len = sizeof(ED25519_OID),
    .pem_str = "ED25519",
    .info = "OpenSSL ED25519 algorithm",
    .decode_public_der = decode_public,
    .encode_public_der = ed25519_slots::encode_public_der,
    .compare_public = ed25519_slots::compare_public,
    .decode_private_der = decode_private,
    .encode_private_der = ed25519_slots::encode_private_der,
    .encode_private_der_with_public = ed25519_slots::encode_private_der_with_public,
    .set_raw_private = ed25519_set_raw_private,
    .set_raw_public = ed25519_set_raw_public,
    .get_raw_private = ed25519_slots::get_raw_private,
    .get_raw_public = ed25519_slots::get_raw_public,
    .max_output_size = ed25519_max_output_size,
    .bits = key_bits,
    .free_key = free_record,
};

// Ed25519ph keys are Ed25519 keys used with pre-hashing; they have no algorithm identifier of their own.
const evp_pkey_asn1_method ed25519ph_asn1_meth = {
    .key_type_id = evp_pkey_type::ED25519PH,
    .pem_str = "ED25519ph",
    .info = "OpenSSL ED25519ph algorithm",
    .set_raw_private = ed25519_set_raw_private,
    .set_raw_public = ed25519_set_raw_public,
    .get_raw_private = ed25519_slots::get_raw_private,
    .get_raw_public = ed25519_slots::get_raw_public,
    .max_output_size = ed25519_max_output_size,
    .bits = key_bits,
    .free_key = free_record,
};

// The X25519 row differs from Ed25519 only in its view, its OID and its setters and output size;
// the DER slots come from the same row_slots template.
const evp_pkey_asn1_method x25519_asn1_meth = {
    .key_type_id = evp_pkey_type::X25519,
    .oid = {0x2b, 0x65, 0x6e},
    .oid_len = sizeof(X25519_OID),
    .pem_str = "X25519",
    .info = "OpenSSL X25519 algorithm",
    .decode_public_der = decode_public,
    .encode_public_der = x25519_slots::encode_public_der,
    .compare_public = x25519_slots::compare_public,
    .decode_private_der = decode_private,
    .encode_private_der = x25519_slots::encode_private_der,
    .encode_private_der_with_public = x25519_slots::encode_private_der_with_public,
    .set_raw_private = x25519_set_raw_private,
    .set_raw_public = x25519_set_raw_public,
    .get_raw_private = x25519_slots::get_raw_private,
    .get_raw_public = x25519_slots::get_raw_public,
    .max_output_size = x25519_max_output_size,
    .bits = key_bits,
    .free_key = free_record,
};

}  // namespace qel::lc
