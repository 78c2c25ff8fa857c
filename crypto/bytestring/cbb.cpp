/*
 * Builds byte strings in either a caller's fixed buffer or a heap buffer that can grow, and writes
 * DER elements into it. A base CBB holds the cbb_buffer. A child CBB shares its parent's buffer
 * and records where its length bytes sit and how many are still pending. Every write first flushes
 * the open child, which fills in that child's length and closes it, so only the innermost open
 * child can take data. Any failure sets the shared error flag, and after that flushes and appends
 * fail. Finishing hands the buffer to the caller and resets the base.
 */
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// An all-zero CBB is a base with can_resize 0 and a null buffer, so CBB_cleanup on it frees
// nothing; cbb_add_child also clears a child this way before filling it in.
void cbb_zero(CBB* cbb) { std::memset(cbb, 0, sizeof(CBB)); }

namespace {

void cbb_init_base(CBB* cbb, std::uint8_t* buf, std::size_t cap, int can_resize) {
    cbb_zero(cbb);
    cbb->is_child = 0;
    cbb->u.base.buf = buf;
    cbb->u.base.len = 0;
    cbb->u.base.cap = cap;
    cbb->u.base.can_resize = can_resize ? 1 : 0;
    cbb->u.base.error = 0;
}

// A child has no buffer of its own and reaches the shared one through its base pointer; flush sets
// that pointer to null when the child closes.
cbb_buffer* cbb_get_base(CBB* cbb) { return cbb->is_child ? cbb->u.child.base : &cbb->u.base; }

// Makes room for `n` more bytes; `out` (optional) gets their position, and `len` advances only
// when appending.
int cbb_buffer_reserve(cbb_buffer* base, std::uint8_t** out, std::size_t n, bool advance) {
    if (base == nullptr) return 0;
    const std::size_t needed = base->len + n;
    // The sum is smaller than len only when len + n wrapped around size_t.
    if (needed < base->len) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
        base->error = 1;
        return 0;
    }
    if (needed > base->cap) {
        if (!base->can_resize) {
            QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
            base->error = 1;
            return 0;
        }
        // Doubling keeps the number of reallocations low; when doubling wraps or still falls
        // short, the exact need is used. For example, cap 1 and need 3 gives 2, which is raised to
        // 3.
        std::size_t new_cap = base->cap * 2;
        if (new_cap < base->cap || new_cap < needed) new_cap = needed;
        auto* grown = static_cast<std::uint8_t*>(OPENSSL_realloc(base->buf, new_cap));
        // base->buf and cap are left unchanged here, so the builder still holds its old
        // allocation.
        if (grown == nullptr) {
            base->error = 1;
            return 0;
        }
        base->buf = grown;
        base->cap = new_cap;
    }
    // The pointer is valid only until the next reserve, because a later reallocation can move the
    // buffer.
    if (out != nullptr) *out = base->buf + base->len;
    if (advance) base->len += n;
    return 1;
}

// Marks the shared buffer failed and drops the open-child link, so later flushes stop at the error
// flag instead of finishing a half-built child.
void cbb_on_error(CBB* cbb) {
    cbb_buffer* base = cbb_get_base(cbb);
    if (base != nullptr) base->error = 1;
    cbb->child = nullptr;
}

}  // namespace

int cbb_init_growable(CBB* cbb, std::size_t initial_capacity) {
    cbb_zero(cbb);
    std::uint8_t* buf = nullptr;
    // With zero capacity the buffer starts null and the first reserve allocates it.
    if (initial_capacity > 0) {
        buf = static_cast<std::uint8_t*>(OPENSSL_malloc(initial_capacity));
        if (buf == nullptr) return 0;
    }
    cbb_init_base(cbb, buf, initial_capacity, 1);
    return 1;
}

int cbb_init_fixed_buffer(CBB* cbb, std::uint8_t* buf, std::size_t capacity) {
    cbb_init_base(cbb, buf, capacity, 0);
    return 1;
}

void CBB_cleanup(CBB* cbb) {
    // Children write into their parent's buffer and own nothing.
    QEL_LC_ASSERT(!cbb->is_child);
    if (cbb->is_child) return;
    // Only a growable buffer is owned here; a fixed buffer belongs to the caller.
    if (cbb->u.base.can_resize) OPENSSL_free(cbb->u.base.buf);
    cbb->u.base.buf = nullptr;
}

int cbb_finish_buffer(CBB* cbb, std::uint8_t** out_data, std::size_t* out_len) {
    if (cbb->is_child) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::WRONG_STATE);
        return 0;
    }
    // Flushing first writes every pending child length, so the bytes handed out are final.
    if (!CBB_flush(cbb)) return 0;
    // On this refusal the builder still owns the buffer, and it stays usable and must still be
    // cleaned up.
    if (cbb->u.base.can_resize && (out_data == nullptr || out_len == nullptr)) {
        // The caller must take ownership of a growable buffer.
        return 0;
    }
    if (out_data != nullptr) *out_data = cbb->u.base.buf;
    if (out_len != nullptr) *out_len = cbb->u.base.len;
    // The pointer is cleared before cleanup so the buffer just handed to the caller is not freed.
    cbb->u.base.buf = nullptr;
    CBB_cleanup(cbb);
    return 1;
}

const std::uint8_t* CBB_data(const CBB* cbb) {
    QEL_LC_ASSERT(cbb->child == nullptr);
    if (cbb->is_child) {
        // Skips the child's header and any pending length bytes, so a child's data and length
        // cover only its contents.
        return cbb->u.child.base->buf + cbb->u.child.offset + cbb->u.child.pending_len_len;
    }
    return cbb->u.base.buf;
}

std::size_t CBB_len(const CBB* cbb) {
    QEL_LC_ASSERT(cbb->child == nullptr);
    if (cbb->is_child) {
        QEL_LC_ASSERT(cbb->u.child.offset + cbb->u.child.pending_len_len <= cbb->u.child.base->len);
        return cbb->u.child.base->len - cbb->u.child.offset - cbb->u.child.pending_len_len;
    }
    return cbb->u.base.len;
}

int CBB_flush(CBB* cbb) {
    cbb_buffer* base = cbb_get_base(cbb);
    if (base == nullptr || base->error) return 0;
    // With no open child there is nothing to finish, and the call succeeds.
    if (cbb->child == nullptr) return 1;

    CBB* child = cbb->child;
    QEL_LC_ASSERT(child->is_child);
    cbb_child* view = &child->u.child;
    QEL_LC_ASSERT(view->base == base);
    // child_start is where the contents begin, just after the bytes reserved for the length.
    const std::size_t child_start = view->offset + view->pending_len_len;

    std::size_t len = 0;
    // Flushing the child first closes any deeper children, so the shared buffer's len already
    // includes their finished headers.
    if (!CBB_flush(child) || child_start < view->offset || base->len < child_start) goto err;
    len = base->len - child_start;

    if (view->pending_is_asn1) {
        // The placeholder is one byte; a longer DER length moves the contents up once.
        QEL_LC_ASSERT(view->pending_len_len == 1);
        std::uint8_t len_len = 0;
        std::uint8_t initial_length_byte = 0;
        // At most four length bytes are written, which caps the length the long form can hold.
        if (len > 0xfffffffe) {
            QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
            goto err;
        } else if (len > 0xffffff) {
            len_len = 5;
            initial_length_byte = 0x80 | 4;
        } else if (len > 0xffff) {
            len_len = 4;
            initial_length_byte = 0x80 | 3;
        } else if (len > 0xff) {
            len_len = 3;
            initial_length_byte = 0x80 | 2;
        } else if (len > 0x7f) {
            len_len = 2;
            initial_length_byte = 0x80 | 1;
        } else {
            len_len = 1;
            // Short form: the placeholder byte holds the length itself, so len becomes 0 and no
            // further length bytes are written.
            initial_length_byte = static_cast<std::uint8_t>(len);
            len = 0;
        }
        // Long form, for example 200 contents bytes: len_len 2, so the contents move up one byte,
        // 0x81 goes in the placeholder, offset moves past it, and the loop below writes 0xc8.
        if (len_len != 1) {
            const std::size_t extra = len_len - 1;
            if (!cbb_buffer_reserve(base, nullptr, extra, false)) goto err;
            base->len += extra;
            std::memmove(base->buf + child_start + extra, base->buf + child_start, len);
        }
        base->buf[view->offset++] = initial_length_byte;
        view->pending_len_len = static_cast<std::uint8_t>(len_len - 1);
    }

    // Writes the length big-endian into the pending bytes, last byte first.
    for (std::size_t i = view->pending_len_len; i > 0; i--) {
        base->buf[view->offset + i - 1] = static_cast<std::uint8_t>(len);
        len >>= 8;
    }
    // Bits left in len mean the length did not fit in the pending bytes.
    if (len != 0) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::SIZE_OVERFLOW);
        goto err;
    }

    // Clearing the child's base makes any later write through the closed child fail at
    // cbb_get_base, and no error is queued.
    view->base = nullptr;
    cbb->child = nullptr;
    return 1;

err:
    base->error = 1;
    cbb->child = nullptr;
    return 0;
}

int cbb_append_space(CBB* cbb, std::uint8_t** out, std::size_t n) {
    // Flushing first closes any open child, so the parent never writes in the middle of a child's
    // contents.
    if (!CBB_flush(cbb)) return 0;
    return cbb_buffer_reserve(cbb_get_base(cbb), out, n, true);
}

int cbb_append_bytes(CBB* cbb, const std::uint8_t* data, std::size_t n) {
    std::uint8_t* dest = nullptr;
    if (!cbb_append_space(cbb, &dest, n)) return 0;
    // Skipping memcpy when n is 0 means data may be null in that case.
    if (n != 0) std::memcpy(dest, data, n);
    return 1;
}

int cbb_append_byte(CBB* cbb, std::uint8_t value) { return cbb_append_bytes(cbb, &value, 1); }

int cbb_append_bignum_fixed(CBB* cbb, std::size_t n, const bignum* bn) {
    std::uint8_t* dest = nullptr;
    // When the number needs more than n bytes the conversion fails, but the n bytes have already
    // been appended.
    return cbb_append_space(cbb, &dest, n) && bn_bn2bin_padded(dest, n, bn);
}

int cbb_add_child(CBB* cbb, CBB* child, std::uint32_t tag) {
    if (!CBB_flush(cbb)) return 0;

    // X.690 section 8.1.2: class and constructed bits, then the number in the low form or base 128.
    auto tag_bits = static_cast<std::uint8_t>((tag >> CBS_ASN1_TAG_SHIFT) & 0xe0);
    const std::uint32_t number = tag & CBS_ASN1_TAG_NUMBER_MASK;
    if (number >= 0x1f) {
        if (!cbb_append_byte(cbb, tag_bits | 0x1f)) return 0;
        unsigned digits = 0;
        // Counts base-128 digits. For 128 that gives 2, written as 0x81 0x00 after a first byte
        // whose low five bits are all set.
        for (std::uint32_t v = number; v != 0; v >>= 7) digits++;
        for (unsigned i = digits; i > 0; i--) {
            auto digit = static_cast<std::uint8_t>((number >> (7 * (i - 1))) & 0x7f);
            // Every digit except the last has its top bit set to show that more follow.
            if (i != 1) digit |= 0x80;
            if (!cbb_append_byte(cbb, digit)) return 0;
        }
    } else if (!cbb_append_byte(cbb, tag_bits | static_cast<std::uint8_t>(number))) {
        return 0;
    }

    cbb_buffer* base = cbb_get_base(cbb);
    // offset marks the one-byte length placeholder that flush later rewrites.
    const std::size_t offset = base->len;
    if (!cbb_append_byte(cbb, 0)) return 0;

    QEL_LC_ASSERT(cbb->child == nullptr);
    cbb_zero(child);
    child->is_child = 1;
    child->u.child.base = base;
    child->u.child.offset = offset;
    child->u.child.pending_len_len = 1;
    child->u.child.pending_is_asn1 = 1;
    cbb->child = child;
    return 1;
}

int cbb_add_der_integer_u64_tagged(CBB* cbb, std::uint64_t value, std::uint32_t tag) {
    CBB child;
    if (!cbb_add_child(cbb, &child, tag)) goto err;
    {
        bool started = false;
        // Walks the eight bytes from most significant down, skipping leading zero bytes.
        for (int i = 0; i < 8; i++) {
            const auto byte = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
            if (!started) {
                if (byte == 0) continue;
                // A set top bit would read as negative: prefix a zero byte.
                if ((byte & 0x80) != 0 && !cbb_append_byte(&child, 0)) goto err;
                started = true;
            }
            if (!cbb_append_byte(&child, byte)) goto err;
        }
        // A zero value still needs one content byte: 02 01 00.
        if (!started && !cbb_append_byte(&child, 0)) goto err;
    }
    // This flush closes the child and writes its length; a failure anywhere marks the parent
    // failed.
    if (!CBB_flush(cbb)) goto err;
    return 1;

err:
    cbb_on_error(cbb);
    return 0;
}

int cbb_add_der_integer_u64(CBB* cbb, std::uint64_t value) {
    return cbb_add_der_integer_u64_tagged(cbb, value, CBS_ASN1_INTEGER);
}

int cbb_add_der_boolean(CBB* cbb, int value) {
    CBB child;
    // Any nonzero value is written as 0xff, the only true byte DER allows.
    if (!cbb_add_child(cbb, &child, CBS_ASN1_BOOLEAN) || !cbb_append_byte(&child, value != 0 ? 0xff : 0x00) ||
        !CBB_flush(cbb)) {
        cbb_on_error(cbb);
        return 0;
    }
    return 1;
}

}  // namespace qel::lc
