// The plain-value field-element conversions, shared by every method (the Montgomery ones wrap
// them), and the x-coordinate comparison through the affine x.

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

void ec_felem_to_bytes_plain(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a) {
    const std::size_t len = BN_num_bytes(&group->field.N);
    bn_words_to_big_endian(out, len, a->words, static_cast<std::size_t>(group->field.N.width));
    *out_len = len;
}

int ec_felem_from_bytes_plain(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len) {
    if (len != BN_num_bytes(&group->field.N)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::FIELD_ELEMENT_OUT_OF_RANGE);
        return 0;
    }
    const auto width = static_cast<std::size_t>(group->field.N.width);
    bn_words_from_big_endian(r->words, width, in, len);
    // Whether the bytes name a field element is public; their value is not.
    if (!constant_time_declassify_int(bn_words_less_than(r->words, group->field.N.d, width))) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::FIELD_ELEMENT_OUT_OF_RANGE);
        return 0;
    }
    return 1;
}

int ec_simple_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r) {
    if (ec_jacobian_is_infinity(group, p)) return 0;
    ec_scalar x;
    if (!ec_get_x_coordinate_as_scalar(group, &x, p)) return 0;
    return ec_scalar_equal(group, &x, r);
}

}  // namespace qel::lc
