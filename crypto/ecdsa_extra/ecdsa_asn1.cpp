// The ECDSA signature record and its DER form SEQUENCE { INTEGER r, INTEGER s }.

#include <limits>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/fipsmodule/ecdsa/ecdsa.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The bytes a DER length field of `len` takes after the tag: 1 below 128, else 1 plus its bytes.
std::size_t der_len_len(std::size_t len) {
    if (len < 0x80) return 1;
    // 200 gives 2 (0x81 and one byte); 300 gives 3 (0x82 and two bytes).
    std::size_t ret = 1;
    while (len > 0) {
        ret++;
        len >>= 8;
    }
    return ret;
}

}  // namespace

ecdsa_sig* ecdsa_sig_new() {
    auto* sig = static_cast<ecdsa_sig*>(OPENSSL_malloc(sizeof(ecdsa_sig)));
    if (sig == nullptr) return nullptr;
    sig->r = bn_new();
    sig->s = bn_new();
    // On a failed bignum allocation, the partly built record is released through ecdsa_sig_free.
    if (sig->r == nullptr || sig->s == nullptr) {
        ecdsa_sig_free(sig);
        return nullptr;
    }
    return sig;
}

void ecdsa_sig_free(ecdsa_sig* sig) {
    if (sig == nullptr) return;
    bignum_free(sig->r);
    bignum_free(sig->s);
    OPENSSL_free(sig);
}

const bignum* ecdsa_sig_r(const ecdsa_sig* sig) { return sig->r; }
const bignum* ecdsa_sig_s(const ecdsa_sig* sig) { return sig->s; }

int ecdsa_sig_set_values(ecdsa_sig* sig, bignum* r, bignum* s) {
    // With either number null, nothing changes and 0 is returned. Otherwise the old numbers are
    // freed and r and s are taken over by the record.
    if (r == nullptr || s == nullptr) return 0;
    bignum_free(sig->r);
    bignum_free(sig->s);
    sig->r = r;
    sig->s = s;
    return 1;
}

ecdsa_sig* ecdsa_sig_parse_der(CBS* cbs) {
    ecdsa_sig* sig = ecdsa_sig_new();
    if (sig == nullptr) return nullptr;
    CBS child;
    // Requires exactly two unsigned INTEGERs inside the SEQUENCE. Bytes after the SEQUENCE are
    // left in cbs for the caller.
    if (!cbs_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !bn_parse_der_unsigned(&child, sig->r) ||
        !bn_parse_der_unsigned(&child, sig->s) || cbs_remaining_len(&child) != 0) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE);
        ecdsa_sig_free(sig);
        return nullptr;
    }
    return sig;
}

ecdsa_sig* ecdsa_sig_from_der_bytes(const std::uint8_t* in, std::size_t len) {
    CBS cbs;
    cbs_init_view(&cbs, in, len);
    ecdsa_sig* sig = ecdsa_sig_parse_der(&cbs);
    if (sig == nullptr) return nullptr;
    // Unlike ecdsa_sig_parse_der, this requires the whole buffer to be the one signature.
    if (cbs_remaining_len(&cbs) != 0) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE);
        ecdsa_sig_free(sig);
        return nullptr;
    }
    return sig;
}

int ecdsa_sig_marshal_der(CBB* cbb, const ecdsa_sig* sig) {
    CBB child;
    if (!cbb_add_child(cbb, &child, CBS_ASN1_SEQUENCE) || !bn_marshal_der_unsigned(&child, sig->r) ||
        !bn_marshal_der_unsigned(&child, sig->s) || !CBB_flush(cbb)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::ENCODE_ERROR);
        return 0;
    }
    return 1;
}

int ecdsa_sig_to_der_bytes(std::uint8_t** out, std::size_t* out_len, const ecdsa_sig* sig) {
    CBB cbb;
    cbb_zero(&cbb);
    // The growable buffer is cleaned up on every failure path.
    if (!cbb_init_growable(&cbb, 0) || !ecdsa_sig_marshal_der(&cbb, sig)) {
        CBB_cleanup(&cbb);
        return 0;
    }
    if (!cbb_finish_buffer(&cbb, out, out_len)) {
        QEL_LC_PUT_ERROR(lib::ECDSA, ecdsa_reason::ENCODE_ERROR);
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

std::size_t ecdsa_sig_max_der_len(std::size_t order_len) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // One INTEGER: tag, length, and up to one leading zero byte over the order's bytes.
    if (order_len >= kMax - 1) return 0;
    // The extra byte allows a leading zero. For order_len 32 the value is 33 bytes, the INTEGER
    // 35, the contents 70 and the SEQUENCE 72. Each check returns 0 where the next sum or doubling
    // would overflow size_t.
    const std::size_t value_len = order_len + 1;
    const std::size_t header = 1 + der_len_len(value_len);
    if (value_len > kMax - header) return 0;
    const std::size_t integer_len = header + value_len;
    if (integer_len > kMax / 2) return 0;
    const std::size_t contents = 2 * integer_len;
    const std::size_t seq_header = 1 + der_len_len(contents);
    if (contents > kMax - seq_header) return 0;
    return seq_header + contents;
}

std::size_t ecdsa_max_der_signature_len(const EC_KEY* key) {
    // A missing key or group yields 0, the same value returned on overflow.
    if (key == nullptr) return 0;
    const EC_GROUP* group = ec_key_get0_group(key);
    if (group == nullptr) return 0;
    return ecdsa_sig_max_der_len(BN_num_bytes(EC_GROUP_get0_order(group)));
}

}  // namespace qel::lc
