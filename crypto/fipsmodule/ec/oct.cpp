// Point encodings: SEC 1 infinity, compressed and uncompressed forms and the X9.62 hybrid form.
// Every decoded point is checked to be on the curve before anyone computes with it; a compressed
// point whose x has no square root on the curve is refused, never moved to a nearby point.

#include <cstring>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

std::size_t field_bytes(const EC_GROUP* group) { return BN_num_bytes(&group->field.N); }

// A method writing another length aborts instead of returning an error, because the offsets of
// later writes depend on it.
void check_field_length(const EC_GROUP* group, std::size_t field_len) {
    if (field_len != BN_num_bytes(&group->field.N)) {
        assertion_failed("field_len == BN_num_bytes(&group->field.N)", QEL_LC_FILE, __LINE__, __func__);
    }
}

}  // namespace

// For a 28-byte field: compressed is 29 bytes, uncompressed and hybrid 57; an unknown form records
// an error and returns 0, which callers treat as failure.
std::size_t ec_point_byte_len(const EC_GROUP* group, int form) {
    const std::size_t len = field_bytes(group);
    switch (form) {
    case POINT_CONVERSION_COMPRESSED: return 1 + len;
    case POINT_CONVERSION_UNCOMPRESSED:
    case POINT_CONVERSION_HYBRID: return 1 + 2 * len;
    default: QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_FORM); return 0;
    }
}

std::size_t ec_point_to_bytes(const EC_GROUP* group, const ec_affine_point* point, int form, std::uint8_t* out,
                              std::size_t capacity) {
    const std::size_t needed = ec_point_byte_len(group, form);
    if (needed == 0) return 0;
    if (capacity < needed) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    std::size_t field_len = 0;
    // X goes straight after the form byte.
    ec_felem_to_bytes(group, out + 1, &field_len, &point->X);
    check_field_length(group, field_len);
    if (form == POINT_CONVERSION_UNCOMPRESSED) {
        ec_felem_to_bytes(group, out + 1 + field_len, &field_len, &point->Y);
        check_field_length(group, field_len);
        out[0] = static_cast<std::uint8_t>(form);
    } else {
        std::uint8_t y[EC_MAX_BYTES];
        ec_felem_to_bytes(group, y, &field_len, &point->Y);
        check_field_length(group, field_len);
        // The last big-endian byte carries y's parity, so form 2 becomes 2 or 3 and form 6 becomes
        // 6 or 7.
        out[0] = static_cast<std::uint8_t>(form + (y[field_len - 1] & 1));
        // Hybrid keeps the full Y after X as well as the parity in the form byte.
        if (form == POINT_CONVERSION_HYBRID) std::memcpy(out + 1 + field_len, y, field_len);
    }
    return needed;
}

std::size_t ec_point_to_oct(const EC_GROUP* group, const ec_point* point, int form, std::uint8_t* out,
                            std::size_t capacity) {
    if (ec_group_cmp(group, point->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return 0;
    }
    // Infinity is the single byte 0 whatever form was asked; a null out asks only for that length.
    if (ec_jacobian_is_infinity(group, &point->raw)) {
        if (out == nullptr) return 1;
        if (capacity < 1) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::BUFFER_TOO_SMALL);
            return 0;
        }
        out[0] = 0;
        return 1;
    }
    // Null out is a size query; no affine conversion is done.
    if (out == nullptr) return ec_point_byte_len(group, form);
    ec_affine_point affine;
    if (!group->method->point_get_affine(group, &point->raw, &affine.X, &affine.Y)) return 0;
    return ec_point_to_bytes(group, &affine, form, out, capacity);
}

int ec_affine_from_uncompressed(const EC_GROUP* group, ec_affine_point* out, const std::uint8_t* in, std::size_t len) {
    const std::size_t field_len = field_bytes(group);
    if (len != 1 + 2 * field_len || in[0] != POINT_CONVERSION_UNCOMPRESSED) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING);
        return 0;
    }
    ec_felem x, y;
    return ec_felem_from_bytes(group, &x, in + 1, field_len) &&
           ec_felem_from_bytes(group, &y, in + 1 + field_len, field_len) && ec_affine_from_felems(group, out, &x, &y);
}

int ec_point_set_compressed_coordinates(const EC_GROUP* group, ec_point* point, const bignum* x, int y_bit,
                                        BN_CTX* ctx) {
    if (ec_group_cmp(group, point->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return 0;
    }
    const bignum* p = &group->field.N;
    if (BN_is_negative(x) || BN_cmp(x, p) >= 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_COMPRESSED_POINT);
        return 0;
    }
    // Cleared so that the newest error read after a failed square root comes from this call.
    err_clear_queue();
    // Any non-zero bit counts as odd.
    y_bit = y_bit != 0 ? 1 : 0;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* tmp1 = bn_ctx_get(ctx);
    bignum* tmp2 = bn_ctx_get(ctx);
    bignum* a = bn_ctx_get(ctx);
    bignum* b = bn_ctx_get(ctx);
    bignum* y = bn_ctx_get(ctx);
    if (y == nullptr || !ec_group_get_curve(group, nullptr, a, b)) goto end;

    // tmp1 = x^3 + a*x + b mod p.
    if (!bn_mod_square(tmp2, x, p, ctx) || !bn_mod_mul(tmp1, tmp2, x, p, ctx)) goto end;
    // With a = -3, a*x is -3x, built as x + x + x and subtracted, avoiding a multiplication by a.
    if (group->curve_a_is_minus_3) {
        if (!bn_mod_sum_consttime(tmp2, x, x, p, ctx) || !bn_mod_sum_consttime(tmp2, tmp2, x, p, ctx) ||
            !bn_mod_subtract_consttime(tmp1, tmp1, tmp2, p, ctx)) {
            goto end;
        }
    } else {
        if (!bn_mod_mul(tmp2, a, x, p, ctx) || !bn_mod_sum_consttime(tmp1, tmp1, tmp2, p, ctx)) goto end;
    }
    if (!bn_mod_sum_consttime(tmp1, tmp1, b, p, ctx)) goto end;

    // A missing root means no point has this x; only the BN not-a-square error becomes an invalid
    // compressed point, anything else is a bignum failure.
    if (bn_mod_square_root(y, tmp1, p, ctx) == nullptr) {
        const std::uint32_t newest = err_peek_newest_code();
        if (err_library(newest) == lib::BN && err_reason(newest) == bn_reason::NOT_A_SQUARE) {
            err_clear_queue();
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_COMPRESSED_POINT);
        } else {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::BIGNUM_FAILED);
        }
        goto end;
    }
    // p is odd, so p - y has the other parity: with p = 7 and y = 3, p - y = 4.
    if (y_bit != BN_is_odd(y)) {
        // p - 0 would be p itself, not a reduced value, so zero with the odd bit is refused.
        if (BN_is_zero(y)) {
            // Zero has no odd root.
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_COMPRESSION_BIT);
            goto end;
        }
        if (!bn_magnitude_sub(y, p, y)) goto end;
    }
    // After the flip the parity must agree; a mismatch here is internal.
    if (y_bit != BN_is_odd(y)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INTERNAL_ERROR);
        goto end;
    }
    ok = ec_point_set_affine_coordinates(group, point, x, y);

end:
    // Every path after bn_ctx_start reaches this pop, including the early failures.
    BN_STACK_pop(ctx);
    return ok;
}

int ec_point_from_bytes(const EC_GROUP* group, ec_point* point, const std::uint8_t* in, std::size_t len, BN_CTX* ctx) {
    if (ec_group_cmp(group, point->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return 0;
    }
    if (len == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    const std::size_t field_len = field_bytes(group);
    // The first byte picks the encoding; each case checks the length itself.
    switch (in[0]) {
    case 0x00:
        // Infinity is valid only as the lone byte 0.
        if (len != 1) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING);
            return 0;
        }
        ec_point_set_to_infinity(group, &point->raw);
        return 1;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
        ec_affine_point affine;
        int ok = 1;
        const std::uint8_t form = in[0];
        // 0x06 and 0x07 are hybrid: bit 0 of the form byte must equal the low bit of y's last
        // byte.
        if (form >= 0x06) {
            // Hybrid: the y bit must agree with y itself, then it reads as uncompressed.
            if (len != 1 + 2 * field_len || (form & 1) != (in[len - 1] & 1)) {
                QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING);
                ok = 0;
            } else {
                // A local copy keeps the caller's input unmodified; the length check above ensures
                // it fits the largest field.
                std::uint8_t uncompressed[1 + 2 * EC_MAX_BYTES];
                std::memcpy(uncompressed, in, len);
                uncompressed[0] = POINT_CONVERSION_UNCOMPRESSED;
                ok = ec_affine_from_uncompressed(group, &affine, uncompressed, len);
            }
        } else {
            ok = ec_affine_from_uncompressed(group, &affine, in, len);
        }
        if (!ok) {
            // On failure the point is set to a safe value instead of being left partly written.
            ec_point_set_to_safe_point(group, &point->raw);
            return 0;
        }
        ec_affine_to_jacobian(group, &point->raw, &affine);
        return 1;
    }
    case 0x02:
    case 0x03: {
        if (len != 1 + field_len) {
            QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING);
            return 0;
        }
        BN_CTX* created = nullptr;
        // A temporary context is made only when the caller passes none, and freed below.
        if (ctx == nullptr) {
            ctx = created = bn_ctx_new();
            if (ctx == nullptr) return 0;
        }
        int ok = 0;
        bn_ctx_start(ctx);
        bignum* x = bn_ctx_get(ctx);
        if (x != nullptr && BN_bin2bn(in + 1, field_len, x) != nullptr) {
            // x is rejected when at least p, reporting an invalid encoding rather than an invalid
            // compressed point.
            if (BN_cmp(x, &group->field.N) >= 0) {
                QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING);
            } else {
                // Bit 0 of 0x02 or 0x03 is the wanted parity of y.
                ok = ec_point_set_compressed_coordinates(group, point, x, in[0] & 1, ctx);
            }
        }
        BN_STACK_pop(ctx);
        BN_CTX_free(created);
        return ok;
    }
    // Every other first byte, such as 0x01 or anything above 0x07, is refused.
    default: QEL_LC_PUT_ERROR(lib::EC, ec_reason::INVALID_ENCODING); return 0;
    }
}

}  // namespace qel::lc
