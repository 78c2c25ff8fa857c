// DHParameter (PKCS #3): SEQUENCE { prime INTEGER, base INTEGER, privateValueLength INTEGER
// OPTIONAL }, strict DER with non-negative minimal integers.

#include <cstdint>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/dh/dh.h"

namespace qel::lc {

DH* dh_params_from_der(CBS* cbs) {
    DH* dh = dh_new();
    if (dh == nullptr) return nullptr;
    CBS params;
    // Stays 0 when the optional field is absent, which the key reads as no length asked for.
    std::uint64_t priv_length = 0;
    bool ok = cbs_get_asn1(cbs, &params, CBS_ASN1_SEQUENCE) && parse_integer(&params, &dh->p) &&
              parse_integer(&params, &dh->g);
    // The third INTEGER is read only when bytes remain after g. Values above 2^32 - 1 are refused
    // because priv_length holds 32 bits.
    if (ok && cbs_remaining_len(&params) != 0) {
        ok = cbs_get_der_integer_u64(&params, &priv_length) && priv_length <= 0xffffffffU;
        dh->priv_length = static_cast<std::uint32_t>(priv_length);
    }
    // Trailing bytes and parameters that fail the fast check are both reported as DECODE_ERROR,
    // and the partly filled key is released.
    if (!ok || cbs_remaining_len(&params) != 0 || !dh_check_params_fast(dh)) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::DECODE_ERROR);
        dh_free(dh);
        return nullptr;
    }
    return dh;
}

int dh_params_to_der(CBB* cbb, const DH* dh) {
    if (dh->p == nullptr || dh->g == nullptr) {
        QEL_LC_PUT_ERROR(lib::DH, reason::NULL_ARGUMENT);
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::ENCODE_ERROR);
        return 0;
    }
    CBB params;
    if (!cbb_add_child(cbb, &params, CBS_ASN1_SEQUENCE) || !bn_marshal_der_unsigned(&params, dh->p) ||
        !bn_marshal_der_unsigned(&params, dh->g) ||
        (dh->priv_length != 0 && !cbb_add_der_integer_u64(&params, dh->priv_length)) || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace qel::lc
