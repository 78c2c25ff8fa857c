// Dss-Parms SEQUENCE { p, q, g } and DSA signatures SEQUENCE { r, s } (RFC 3279), strict DER with
// non-negative minimal integers.

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/dsa/dsa.h"

namespace qel::lc {

namespace {

/** Reads SEQUENCE { a, b, c... } of the given slots with nothing after the last. */
bool parse_sequence(CBS* cbs, bignum** a, bignum** b, bignum** c) {
    CBS child;
    return cbs_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) && parse_integer(&child, a) && parse_integer(&child, b) &&
           (c == nullptr || parse_integer(&child, c)) && cbs_remaining_len(&child) == 0;
}

/** Writes SEQUENCE { a, b, c... }; every given value must be present. */
int marshal_sequence(CBB* cbb, const bignum* a, const bignum* b, const bignum* c, bool with_c) {
    if (a == nullptr || b == nullptr || (with_c && c == nullptr)) {
        QEL_LC_PUT_ERROR(lib::DSA, reason::NULL_ARGUMENT);
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::ENCODE_ERROR);
        return 0;
    }
    CBB child;
    if (!cbb_add_child(cbb, &child, CBS_ASN1_SEQUENCE) || !bn_marshal_der_unsigned(&child, a) ||
        !bn_marshal_der_unsigned(&child, b) || (with_c && !bn_marshal_der_unsigned(&child, c)) || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace

DSA* dsa_params_from_der(CBS* cbs) {
    DSA* dsa = dsa_key_new();
    if (dsa == nullptr) return nullptr;
    if (!parse_sequence(cbs, &dsa->p, &dsa->q, &dsa->g)) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::DECODE_ERROR);
        dsa_key_free(dsa);
        return nullptr;
    }
    if (!dsa_validate_components(dsa)) {
        dsa_key_free(dsa);
        return nullptr;
    }
    return dsa;
}

int dsa_params_to_der(CBB* cbb, const DSA* dsa) { return marshal_sequence(cbb, dsa->p, dsa->q, dsa->g, true); }

DSA_SIG* dsa_sig_from_der(CBS* cbs) {
    DSA_SIG* sig = dsa_sig_new();
    if (sig == nullptr) return nullptr;
    if (!parse_sequence(cbs, &sig->r, &sig->s, nullptr)) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::DECODE_ERROR);
        dsa_sig_free(sig);
        return nullptr;
    }
    return sig;
}

int dsa_sig_to_der(CBB* cbb, const DSA_SIG* sig) { return marshal_sequence(cbb, sig->r, sig->s, nullptr, false); }

}  // namespace qel::lc
