/*
 * Reads from a CBS, which is a pointer and length into memory it does not own, and moves forward
 * as bytes are taken. Every read goes through cbs_take, which either takes exactly n bytes or
 * fails and leaves the view unchanged. The ASN.1 readers build on this. They decode identifier
 * octets with parse_asn1_tag and read headers on a copy, and they split an element off only once
 * its full length is present. The typed getters then check the DER rules for integer and boolean
 * contents.
 */
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/internal.h"

namespace qel::lc {

void cbs_init_view(CBS* cbs, const std::uint8_t* data, std::size_t len) {
    cbs->data = data;
    cbs->len = len;
}

const std::uint8_t* cbs_data_ptr(const CBS* cbs) { return cbs->data; }

std::size_t cbs_remaining_len(const CBS* cbs) { return cbs->len; }

namespace {

// All or nothing: with fewer than n bytes left, neither the view nor *out changes.
int cbs_take(CBS* cbs, const std::uint8_t** out, std::size_t n) {
    if (cbs->len < n) return 0;
    *out = cbs->data;
    cbs->data += n;
    cbs->len -= n;
    return 1;
}

// Big-endian unsigned value of `n` bytes (n <= 8).
int cbs_read_u(CBS* cbs, std::uint64_t* out, std::size_t n) {
    const std::uint8_t* data = nullptr;
    if (!cbs_take(cbs, &data, n)) return 0;
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < n; i++) result = (result << 8) | data[i];
    *out = result;
    return 1;
}

// Decodes the identifier octets; the tag-number rules are shared by the element reader and the peek.
int parse_asn1_tag(CBS* cbs, std::uint32_t* out) {
    std::uint8_t first = 0;
    if (!cbs_read_byte(cbs, &first)) return 0;
    // ITU-T X.690 section 8.1.2.4: tag numbers of 31 and above use the high form, base 128.
    std::uint32_t tag = static_cast<std::uint32_t>(first & 0xe0) << CBS_ASN1_TAG_SHIFT;
    std::uint32_t number = first & 0x1f;
    if (number == 0x1f) {
        std::uint64_t value = 0;
        for (;;) {
            std::uint8_t digit = 0;
            if (!cbs_read_byte(cbs, &digit)) return 0;
            // This is checked before shifting, so the next seven bits can never push set bits off
            // the top.
            if ((value >> (64 - 7)) != 0) return 0;     // 2^57 or more: the next digit would overflow
            if (value == 0 && digit == 0x80) return 0;  // leading zero digit: not minimal
            // For 0x81 0x00 the value goes 1, then 128.
            value = (value << 7) | (digit & 0x7f);
            if ((digit & 0x80) == 0) break;
        }
        // Numbers below 31 must use the low form; the class bits leave 29 bits for the number.
        if (value < 0x1f || value > CBS_ASN1_TAG_NUMBER_MASK) return 0;
        number = static_cast<std::uint32_t>(value);
    }
    *out = tag | number;
    return 1;
}

}  // namespace

int cbs_advance(CBS* cbs, std::size_t n) {
    const std::uint8_t* ignored = nullptr;
    return cbs_take(cbs, &ignored, n);
}

int cbs_read_byte(CBS* cbs, std::uint8_t* out) {
    const std::uint8_t* data = nullptr;
    if (!cbs_take(cbs, &data, 1)) return 0;
    *out = *data;
    return 1;
}

// out points into the same memory as cbs; nothing is copied.
int cbs_split_prefix(CBS* cbs, CBS* out, std::size_t n) {
    const std::uint8_t* data = nullptr;
    if (!cbs_take(cbs, &data, n)) return 0;
    cbs_init_view(out, data, n);
    return 1;
}

int cbs_read_bytes_into(CBS* cbs, std::uint8_t* out, std::size_t n) {
    const std::uint8_t* data = nullptr;
    if (!cbs_take(cbs, &data, n)) return 0;
    if (n != 0) std::memcpy(out, data, n);
    return 1;
}

int cbs_equals_bytes(const CBS* cbs, const std::uint8_t* bytes, std::size_t n) {
    // The bytes are compared only when the lengths match.
    return cbs->len == n && mem_ct_compare(cbs->data, bytes, n) == 0;
}

int cbs_copy_to_new_buffer(const CBS* cbs, std::uint8_t** out, std::size_t* out_len) {
    // Whatever *out held is freed first, so it must be null or a buffer this allocator can free.
    OPENSSL_free(*out);
    *out = nullptr;
    *out_len = 0;
    // Empty input gives a null buffer and length 0, and still succeeds.
    if (cbs->len == 0) return 1;
    *out = static_cast<std::uint8_t*>(mem_dup(cbs->data, cbs->len));
    if (*out == nullptr) return 0;
    *out_len = cbs->len;
    return 1;
}

int cbs_get_any_asn1_element(CBS* cbs, CBS* out, std::uint32_t* out_tag, std::size_t* out_header_len,
                             int* out_ber_found, int* out_indefinite, int ber_ok, int universal_tag_ok) {
    // The header is parsed on a copy, so every failure before the final split leaves cbs
    // untouched.
    CBS header = *cbs;
    CBS throwaway;
    if (out == nullptr) out = &throwaway;
    if (ber_ok) {
        *out_ber_found = 0;
        *out_indefinite = 0;
    } else {
        QEL_LC_ASSERT(out_ber_found == nullptr);
        QEL_LC_ASSERT(out_indefinite == nullptr);
    }

    std::uint32_t tag = 0;
    if (!parse_asn1_tag(&header, &tag)) return 0;
    // Tag 0 with any constructed bit is [UNIVERSAL 0], which is refused unless the caller allows
    // it.
    if (!universal_tag_ok && (tag & ~CBS_ASN1_CONSTRUCTED) == 0) return 0;
    if (out_tag != nullptr) *out_tag = tag;

    std::uint8_t length_byte = 0;
    if (!cbs_read_byte(&header, &length_byte)) return 0;
    // This counts the tag bytes plus the first length byte.
    const std::size_t header_len = cbs->len - header.len;

    std::size_t len = 0;
    if ((length_byte & 0x80) == 0) {
        // Short form: the length is the byte itself.
        len = static_cast<std::size_t>(length_byte) + header_len;
        if (out_header_len != nullptr) *out_header_len = header_len;
    } else {
        const std::size_t num_bytes = length_byte & 0x7f;
        // BER allows indefinite length only for constructed elements; only the header is consumed,
        // and the contents stay in cbs.
        if (ber_ok && (tag & CBS_ASN1_CONSTRUCTED) != 0 && num_bytes == 0) {
            // Indefinite length: only the header is returned.
            if (out_header_len != nullptr) *out_header_len = header_len;
            *out_ber_found = 1;
            *out_indefinite = 1;
            return cbs_split_prefix(cbs, out, header_len);
        }
        // 0 length bytes is indefinite (refused here); more than 4 could not fit our lengths.
        if (num_bytes == 0 || num_bytes > 4) return 0;
        std::uint64_t len64 = 0;
        if (!cbs_read_u(&header, &len64, num_bytes)) return 0;
        // X.690 section 10.1: DER uses the fewest length octets.
        if (len64 < 128 || (len64 >> ((num_bytes - 1) * 8)) == 0) {
            if (!ber_ok) return 0;
            *out_ber_found = 1;
        }
        const std::size_t full_header = header_len + num_bytes;
        // Rejects a total that would wrap around.
        if (len64 + full_header < len64) return 0;
        len = static_cast<std::size_t>(len64) + full_header;
        if (out_header_len != nullptr) *out_header_len = full_header;
    }
    // Fails when fewer than len bytes remain, which catches truncated contents.
    return cbs_split_prefix(cbs, out, len);
}

int cbs_read_der_element(CBS* cbs, CBS* out, std::uint32_t* out_tag, std::size_t* out_header_len) {
    return cbs_get_any_asn1_element(cbs, out, out_tag, out_header_len, nullptr, nullptr, 0, 0);
}

int cbs_get_asn1(CBS* cbs, CBS* out, std::uint32_t tag_value) {
    CBS element;
    CBS* target = out != nullptr ? out : &element;
    std::uint32_t tag = 0;
    std::size_t header_len = 0;
    // The element is consumed before the tag is compared, so on a mismatch cbs has already moved
    // past it.
    if (!cbs_read_der_element(cbs, target, &tag, &header_len) || tag != tag_value) return 0;
    // Strips the header so the caller gets only the contents.
    const int skipped = cbs_advance(target, header_len);
    QEL_LC_ASSERT(skipped);
    return 1;
}

int cbs_next_tag_is(const CBS* cbs, std::uint32_t tag_value) {
    if (cbs->len < 1) return 0;
    CBS copy = *cbs;
    std::uint32_t tag = 0;
    // The tag is decoded on a copy, so peeking never consumes, and a malformed high-form tag never
    // matches.
    if (!parse_asn1_tag(&copy, &tag)) return 0;
    // [UNIVERSAL 0] never names a real element.
    if ((tag & ~CBS_ASN1_CONSTRUCTED) == 0) return 0;
    return tag == tag_value;
}

int cbs_get_optional_element(CBS* cbs, CBS* out, int* out_present, std::uint32_t tag) {
    int present = 0;
    // An absent element is not an error; a present but malformed one is.
    if (cbs_next_tag_is(cbs, tag)) {
        if (!cbs_get_asn1(cbs, out, tag)) return 0;
        present = 1;
    }
    if (out_present != nullptr) *out_present = present;
    return 1;
}

int cbs_check_der_integer(const CBS* cbs, int* out_is_negative) {
    if (cbs->len == 0) return 0;
    const std::uint8_t* data = cbs->data;
    if (cbs->len > 1) {
        // A redundant leading 0x00 or 0xff repeats the sign bit of the next byte.
        if ((data[0] == 0x00 && (data[1] & 0x80) == 0) || (data[0] == 0xff && (data[1] & 0x80) != 0)) return 0;
    }
    if (out_is_negative != nullptr) *out_is_negative = (data[0] & 0x80) != 0;
    return 1;
}

int cbs_check_unsigned_der_integer(const CBS* cbs) {
    int negative = 0;
    return cbs_check_der_integer(cbs, &negative) && !negative;
}

int cbs_get_der_integer_u64(CBS* cbs, std::uint64_t* out) {
    CBS contents;
    if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_INTEGER) || !cbs_check_unsigned_der_integer(&contents)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < contents.len; i++) {
        // This stops a shift that would lose set bits. The nine bytes 00 ff..ff fit, because the
        // leading zero adds nothing, but 01 followed by eight zeros does not.
        if ((value >> 56) != 0) return 0;
        value = (value << 8) | contents.data[i];
    }
    *out = value;
    return 1;
}

int cbs_get_der_integer_i64(CBS* cbs, std::int64_t* out) {
    CBS contents;
    int negative = 0;
    if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_INTEGER) || !cbs_check_der_integer(&contents, &negative)) return 0;
    if (contents.len > 8) return 0;
    // Starting from all ones sign-extends a negative number: ff 7f gives ...ffff7f, which is -129.
    std::uint64_t value = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < contents.len; i++) value = (value << 8) | contents.data[i];
    *out = static_cast<std::int64_t>(value);
    return 1;
}

int cbs_get_der_boolean(CBS* cbs, int* out) {
    CBS contents;
    if (!cbs_get_asn1(cbs, &contents, CBS_ASN1_BOOLEAN) || contents.len != 1) return 0;
    const std::uint8_t value = contents.data[0];
    // DER allows only 0x00 and 0xff for a boolean.
    if (value != 0x00 && value != 0xff) return 0;
    *out = value != 0;
    return 1;
}

}  // namespace qel::lc
