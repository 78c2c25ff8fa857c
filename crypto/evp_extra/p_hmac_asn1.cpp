// The HMAC key type's row: a MAC key has no algorithm identifier and no DER form, only raw bytes.

#include <cstring>

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Copies `length` bytes into a zeroed record. A zero length leaves record->key null with key_len
// 0. The public arguments are ignored.
int hmac_set_raw_private(EVP_PKEY* key, const std::uint8_t* in, std::size_t length, const std::uint8_t* /*pub*/,
                         std::size_t /*pub_length*/) {
    // Only a key that holds no material yet takes one.
    if (key->key_data != nullptr) return 0;
    auto* record = static_cast<hmac_key*>(mem_zalloc(sizeof(hmac_key)));
    if (record == nullptr) return 0;
    if (length != 0) {
        record->key = static_cast<std::uint8_t*>(mem_dup(in, length));
        if (record->key == nullptr) {
            OPENSSL_free(record);
            return 0;
        }
    }
    record->key_len = length;
    key->key_data = record;
    return 1;
}

// Follows a two-call pattern: with `out` null, only the length is reported. Otherwise *length must
// be at least key_len. For a 32-byte key, a 64-byte buffer receives 32 bytes and *length becomes
// 32, while a 16-byte buffer returns 0.
int hmac_get_raw_private(const EVP_PKEY* key, std::uint8_t* out, std::size_t* length) {
    const auto* record = static_cast<const hmac_key*>(key->key_data);
    if (record == nullptr || length == nullptr) return 0;
    if (out == nullptr) {
        *length = record->key_len;
        return 1;
    }
    if (*length < record->key_len) return 0;
    if (record->key_len != 0) std::memcpy(out, record->key, record->key_len);
    *length = record->key_len;
    return 1;
}

// Always EVP_MAX_MD_SIZE, whatever the key holds.
int hmac_max_output_size(const EVP_PKEY* /*key*/) { return static_cast<int>(EVP_MAX_MD_SIZE); }

// Frees the key bytes before the record that points to them, then clears the slot.
void hmac_free_key(EVP_PKEY* key) {
    auto* record = static_cast<hmac_key*>(key->key_data);
    if (record != nullptr) {
        OPENSSL_free(record->key);
        OPENSSL_free(record);
    }
    key->key_data = nullptr;
}

}  // namespace

// The row has no OID and no DER entries, so HMAC keys move only through the raw setter and getter.
const evp_pkey_asn1_method hmac_asn1_meth = {
    .key_type_id = evp_pkey_type::HMAC,
    .pem_str = "HMAC",
    .info = "OpenSSL HMAC method",
    .set_raw_private = hmac_set_raw_private,
    .get_raw_private = hmac_get_raw_private,
    .max_output_size = hmac_max_output_size,
    .free_key = hmac_free_key,
};

}  // namespace qel::lc
