// ECDH: the peer's point is validated as a public key before the private scalar touches it.

#include "crypto/fipsmodule/ecdh/ecdh.h"

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The full public-key validation on the key's group: not infinity, on the curve, coordinates
// below p. 0 with the failing step's entry; -1 when the temporary key cannot be made.
int validate_peer(const EC_GROUP* group, const ec_point* peer) {
    EC_KEY* check = ec_key_new();
    if (check == nullptr) return -1;
    const int ok = EC_KEY_set_group(check, group) && ec_key_set_public_key(check, peer) && ec_key_check_fips(check);
    ec_key_free(check);
    return ok;
}

}  // namespace

int ecdh_compute_shared_secret(std::uint8_t* out, std::size_t* out_len, const ec_point* peer, const EC_KEY* key) {
    const EC_GROUP* group = ec_key_get0_group(key);
    if (group == nullptr || key->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::ECDH, ecdh_reason::NO_PRIVATE_VALUE);
        return 0;
    }
    if (peer == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ec_group_cmp(group, peer->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return 0;
    }
    const int valid = validate_peer(group, peer);
    if (valid < 0) return 0;
    if (valid == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PUBLIC_KEY_VALIDATION_FAILED);
        return 0;
    }

    ec_jacobian_point shared;
    const std::size_t capacity = *out_len;
    int ok = ec_point_mul_scalar(group, &shared, &peer->raw, &key->priv_key->scalar) &&
             ec_get_x_coordinate_as_bytes(group, out, out_len, capacity, &shared);
    if (!ok) QEL_LC_PUT_ERROR(lib::ECDH, ecdh_reason::POINT_ARITHMETIC_FAILURE);
    mem_cleanse(&shared, sizeof(shared));
    return ok;
}

}  // namespace qel::lc
