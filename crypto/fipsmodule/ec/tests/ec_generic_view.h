#pragma once

// A copy of a built-in group run on the generic Montgomery method. A specialised method may keep
// field elements in another form (P-521's plain values), so the copy's constants re-enter through
// bytes, and points move between the two through bytes as well. For a method with the generic
// representation (P-256, P-384) both conversions are the identity.

#include <cstdint>

#include "crypto/fipsmodule/ec/ec.h"

namespace qel::lc::ec_test {

/** The same field element in `to`'s representation. */
inline ec_felem convert_felem(const EC_GROUP* from, const EC_GROUP* to, const ec_felem& a) {
    std::uint8_t bytes[EC_MAX_BYTES];
    std::size_t len = 0;
    from->method->felem_to_bytes(from, bytes, &len, &a);
    ec_felem out{};
    to->method->felem_from_bytes(to, &out, bytes, len);
    return out;
}

/** The same Jacobian point in `to`'s representation (infinity stays at infinity). */
inline ec_jacobian_point convert_point(const EC_GROUP* from, const EC_GROUP* to, const ec_jacobian_point& p) {
    return {convert_felem(from, to, p.X), convert_felem(from, to, p.Y), convert_felem(from, to, p.Z)};
}

/** Fills `copy` with `group` on the generic method, its constants in the generic representation. */
inline void make_generic_copy(EC_GROUP* copy, const EC_GROUP* group) {
    *copy = *group;
    copy->method = ec_mont_method();
    copy->generator.raw = convert_point(group, copy, group->generator.raw);
    copy->a = convert_felem(group, copy, group->a);
    copy->b = convert_felem(group, copy, group->b);
}

}  // namespace qel::lc::ec_test
