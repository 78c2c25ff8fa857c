#pragma once

// Byte strings: `CBS`, a read cursor over bytes it does not own, with the strict DER element
// reader every parser of the library goes through; and `CBB`, the builder every encoder writes
// through, with nested length-prefixed children and a sticky failure bit.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

struct bignum;

// DER tags: bits 31-29 carry the class and constructed bits of the first identifier octet,
// bits 28-0 the tag number.
inline constexpr std::uint32_t CBS_ASN1_TAG_SHIFT = 24;
inline constexpr std::uint32_t CBS_ASN1_CONSTRUCTED = 0x20U << CBS_ASN1_TAG_SHIFT;
inline constexpr std::uint32_t CBS_ASN1_UNIVERSAL = 0;
inline constexpr std::uint32_t CBS_ASN1_APPLICATION = 0x40U << CBS_ASN1_TAG_SHIFT;
inline constexpr std::uint32_t CBS_ASN1_CONTEXT_SPECIFIC = 0x80U << CBS_ASN1_TAG_SHIFT;
inline constexpr std::uint32_t CBS_ASN1_PRIVATE = 0xc0U << CBS_ASN1_TAG_SHIFT;
inline constexpr std::uint32_t CBS_ASN1_CLASS_MASK = 0xc0U << CBS_ASN1_TAG_SHIFT;
inline constexpr std::uint32_t CBS_ASN1_TAG_NUMBER_MASK = (1U << (5 + CBS_ASN1_TAG_SHIFT)) - 1;

inline constexpr std::uint32_t CBS_ASN1_BOOLEAN = 0x1;
inline constexpr std::uint32_t CBS_ASN1_INTEGER = 0x2;
inline constexpr std::uint32_t CBS_ASN1_BITSTRING = 0x3;
inline constexpr std::uint32_t CBS_ASN1_OCTETSTRING = 0x4;
inline constexpr std::uint32_t CBS_ASN1_NULL = 0x5;
inline constexpr std::uint32_t CBS_ASN1_OBJECT = 0x6;
inline constexpr std::uint32_t CBS_ASN1_SEQUENCE = 0x10 | CBS_ASN1_CONSTRUCTED;

// ---------------------------------------------------------------------------------------------
// Reader

/** A read cursor: the next unread byte and how many remain. A plain value; copy it to look ahead. */
struct CBS {
    const std::uint8_t* data;
    std::size_t len;
};

void cbs_init_view(CBS* cbs, const std::uint8_t* data, std::size_t len);
const std::uint8_t* cbs_data_ptr(const CBS* cbs);
std::size_t cbs_remaining_len(const CBS* cbs);

/** Plain readers: 1 on success, 0 when too few bytes remain (the cursor is then unchanged). */
int cbs_advance(CBS* cbs, std::size_t n);
int cbs_read_byte(CBS* cbs, std::uint8_t* out);
int cbs_split_prefix(CBS* cbs, CBS* out, std::size_t n);
int cbs_read_bytes_into(CBS* cbs, std::uint8_t* out, std::size_t n);

/** 1 when exactly `n` bytes remain and equal `bytes` (constant-time compare); does not advance. */
int cbs_equals_bytes(const CBS* cbs, const std::uint8_t* bytes, std::size_t n);

/**
 * Frees `*out` and stores a fresh copy of the unread bytes there (NULL when none remain).
 * 0 when the copy cannot be allocated; does not advance.
 */
int cbs_copy_to_new_buffer(const CBS* cbs, std::uint8_t** out, std::size_t* out_len);

/**
 * Reads one whole ASN.1 element (header and contents). Without `ber_ok` both BER outputs must be
 * NULL and the element must be strict DER. `universal_tag_ok` admits tag [UNIVERSAL 0].
 */
int cbs_get_any_asn1_element(CBS* cbs, CBS* out, std::uint32_t* out_tag, std::size_t* out_header_len,
                             int* out_ber_found, int* out_indefinite, int ber_ok, int universal_tag_ok);

/** One strict DER element, [UNIVERSAL 0] refused. */
int cbs_read_der_element(CBS* cbs, CBS* out, std::uint32_t* out_tag, std::size_t* out_header_len);

/**
 * One DER element with tag `tag_value`; `out` (optional) gets its contents. A wrong tag fails after
 * the element has been consumed; a malformed element consumes nothing.
 */
int cbs_get_asn1(CBS* cbs, CBS* out, std::uint32_t tag_value);

/** 1 when the next element carries `tag_value`; decodes only the identifier, consumes nothing. */
int cbs_next_tag_is(const CBS* cbs, std::uint32_t tag_value);

/** Reads the element when the next one carries the tag; 1 whether or not it was present. */
int cbs_get_optional_element(CBS* cbs, CBS* out, int* out_present, std::uint32_t tag);

/** Minimal two's-complement INTEGER contents; `out_is_negative` (optional) gets the sign. */
int cbs_check_der_integer(const CBS* cbs, int* out_is_negative);
int cbs_check_unsigned_der_integer(const CBS* cbs);
int cbs_get_der_integer_u64(CBS* cbs, std::uint64_t* out);
int cbs_get_der_integer_i64(CBS* cbs, std::int64_t* out);
int cbs_get_der_boolean(CBS* cbs, int* out);

// ---------------------------------------------------------------------------------------------
// Builder

/** The top-level buffer that a builder and all its children write into. */
struct cbb_buffer {
    std::uint8_t* buf;
    std::size_t len;
    std::size_t cap;
    unsigned can_resize : 1;
    unsigned error : 1;
};

/** A child's view of its top-level buffer. */
struct cbb_child {
    cbb_buffer* base;    // NULL once the child has been closed
    std::size_t offset;  // position of the child's length prefix in `base`
    std::uint8_t pending_len_len;
    unsigned pending_is_asn1 : 1;
};

/** A builder: top-level (owns or borrows the buffer) or a child writing into its parent's buffer. */
struct CBB {
    CBB* child;
    char is_child;
    union {
        cbb_buffer base;
        cbb_child child;
    } u;
};

void cbb_zero(CBB* cbb);
int cbb_init_growable(CBB* cbb, std::size_t initial_capacity);
int cbb_init_fixed_buffer(CBB* cbb, std::uint8_t* buf, std::size_t capacity);
void CBB_cleanup(CBB* cbb);

/** Hands over the buffer of a top-level builder; a growable one needs both out pointers. */
int cbb_finish_buffer(CBB* cbb, std::uint8_t** out_data, std::size_t* out_len);
const std::uint8_t* CBB_data(const CBB* cbb);
std::size_t CBB_len(const CBB* cbb);

/** Closes the open child, recursively, writing its length prefix. */
int CBB_flush(CBB* cbb);

int cbb_append_space(CBB* cbb, std::uint8_t** out, std::size_t n);
int cbb_append_bytes(CBB* cbb, const std::uint8_t* data, std::size_t n);
int cbb_append_byte(CBB* cbb, std::uint8_t value);
/** Exactly `n` big-endian bytes of the magnitude, zero-padded; fails when it needs more. */
int cbb_append_bignum_fixed(CBB* cbb, std::size_t n, const bignum* bn);

/** Opens `child` on the contents of a new DER element with `tag`. */
int cbb_add_child(CBB* cbb, CBB* child, std::uint32_t tag);
int cbb_add_der_integer_u64_tagged(CBB* cbb, std::uint64_t value, std::uint32_t tag);
int cbb_add_der_integer_u64(CBB* cbb, std::uint64_t value);
int cbb_add_der_boolean(CBB* cbb, int value);

}  // namespace qel::lc
