// EC keys as a key type: named and explicit curve parameters, ECPrivateKey, SubjectPublicKeyInfo
// and PKCS#8 on the cryptography vectors' EC keys, ECDH through derive contexts on Wycheproof's
// encoded peer keys, and the signing, derivation, generation and control slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/ec_extra/ec_asn1.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/ecdh/ecdh.h"
#include "crypto/fipsmodule/ecdsa/ecdsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/digest.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using test_vectors::from_hex;
using testing::bytes;
using testing::ctx_ptr;
using testing::encode_with;
using testing::key_ptr;

// Frees an EC_KEY through ec_key_free when ec_key_ptr leaves scope, including on the failure
// returns in private_key.
struct ec_key_deleter {
    void operator()(EC_KEY* key) const { ec_key_free(key); }
};
using ec_key_ptr = std::unique_ptr<EC_KEY, ec_key_deleter>;

::testing::AssertionResult newest_error(int library, int reason_number) {
    const std::uint32_t code = err_peek_newest_code();
    if (err_library(code) == library && err_reason(code) == reason_number) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "newest error is " << err_library(code) << "/" << err_reason(code)
                                         << ", expected " << library << "/" << reason_number;
}

// Returns nullptr when bytes remain after the SubjectPublicKeyInfo; the parsed key is then freed
// by key_ptr.
key_ptr parse_public(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    key_ptr key(evp_parse_public_key_der(&cbs));
    if (key && cbs_remaining_len(&cbs) != 0) return nullptr;
    return key;
}

// Same whole-input rule for PKCS#8.
key_ptr parse_private(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    key_ptr key(evp_parse_private_key_der(&cbs));
    if (key && cbs_remaining_len(&cbs) != 0) return nullptr;
    return key;
}

/** An EC key object holding a private scalar (big-endian, any length) on the group. */
key_ptr private_key(const EC_GROUP* group, const bytes& scalar) {
    ec_key_ptr ec(ec_key_new());
    bignum* d = BN_bin2bn(scalar.data(), scalar.size(), nullptr);
    ec_point* pub = ec_point_new(group);
    // The steps short-circuit in order. The base multiplication reads priv_key->scalar, so it can
    // only run after ec_key_set_private_key succeeded.
    const bool ok = EC_KEY_set_group(ec.get(), group) && ec_key_set_private_key(ec.get(), d) &&
                    ec_point_mul_scalar_base(group, &pub->raw, &ec->priv_key->scalar) &&
                    ec_key_set_public_key(ec.get(), pub);
    // d and pub are freed on every path, whether or not the chain succeeded.
    bn_clear_free(d);
    ec_point_free(pub);
    if (!ok) return nullptr;
    key_ptr key(evp_pkey_new());
    if (!evp_pkey_assign_ec_key(key.get(), ec.get())) return nullptr;
    // On success the EVP key owns the EC_KEY, so release stops ec_key_ptr from freeing it. On
    // failure ec still owns it and frees it.
    ec.release();
    return key;
}

// The curve is set after keygen_init on the same context. Any failure along the way returns
// nullptr.
key_ptr generated(int curve_id) {
    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::EC, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || !evp_pkey_keygen_init(ctx.get()) || !evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx.get(), curve_id) ||
        !evp_pkey_keygen(ctx.get(), &key)) {
        return nullptr;
    }
    return key_ptr(key);
}

const EC_KEY* ec_of(const EVP_PKEY* key) { return evp_pkey_get0_ec_key(key); }

/** The base64 body of the first PEM block of a file. */
bytes pem_body(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line, text;
    bool inside = false;
    while (std::getline(file, line)) {
        if (line.starts_with("-----BEGIN")) {
            inside = true;
        } else if (line.starts_with("-----END")) {
            break;
        } else if (inside) {
            text += line;
        }
    }
    // Each character in the alphabet adds 6 bits. Whenever 8 or more are held, the top 8 are
    // emitted. For "TWFu": T = 19, W = 22 gives acc = 1238 and 12 bits, so 1238 >> 4 = 77 is
    // emitted with 4 bits left.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes out;
    // acc is never masked. Old high bits can overflow the unsigned value without effect, because
    // only the 8 bits just above the remaining count reach each output byte.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos) continue;  // padding and line ends
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

bytes read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), {});
}

// ---------------------------------------------------------------------------------------------
// The cryptography vectors' EC keys: each parses and encodes back to the same bytes.

TEST(EcKeyEncodings, CryptographyVectorsRoundTrip) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    // The vectors keep their keys under the asymmetric subdirectory.
    const std::filesystem::path base = *dir / "asymmetric";

    // A bare ECPrivateKey with its curve and public key.
    for (const bytes& der : {read_file(base / "DER_Serialization/ec_private_key.der"),
                             pem_body(base / "PEM_Serialization/ec_private_key.pem")}) {
        ASSERT_FALSE(der.empty());
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        // A null expected group means the group is taken from the parameters inside the encoding.
        ec_key_ptr ec(ec_parse_private_key(&cbs, nullptr));
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec_key_get0_group(ec.get())->curve_id, 415);
        CBB cbb;
        ASSERT_TRUE(cbb_init_growable(&cbb, 0));
        // Re-encodes with the flags recorded at parse time, so fields the file omitted stay
        // omitted and the bytes match.
        ASSERT_TRUE(ec_marshal_private_key(&cbb, ec.get(), ec_key_get_enc_flags(ec.get())));
        EXPECT_EQ(bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)), der);
        CBB_cleanup(&cbb);
    }

    // SubjectPublicKeyInfo.
    for (const bytes& der : {read_file(base / "DER_Serialization/ec_public_key.der"),
                             pem_body(base / "PEM_Serialization/ec_public_key.pem")}) {
        key_ptr key = parse_public(der);
        ASSERT_TRUE(key);
        EXPECT_EQ(evp_pkey_id(key.get()), evp_pkey_type::EC);
        EXPECT_EQ(evp_pkey_bits(key.get()), 256);
        // Encodes through the EC table's public slot and expects the input back.
        EXPECT_EQ(encode_with(ec_asn1_meth.encode_public_der, key.get()), der);
    }

    // PKCS#8, with and without extensions of the inner key the vectors note.
    for (const char* name : {"PKCS8/ec_private_key.pem", "PKCS8/ecc_private_with_rfc5915_ext.pem"}) {
        const bytes der = pem_body(base / name);
        key_ptr key = parse_private(der);
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(encode_with(ec_asn1_meth.encode_private_der, key.get()), der) << name;
        // Each parsed key must also pass ec_key_check_key, so the public point matches the scalar.
        EXPECT_EQ(ec_key_check_key(ec_of(key.get())), 1) << name;
    }

    // Explicit parameters of a curve that is not built in are refused.
    err_clear_queue();
    EXPECT_FALSE(parse_private(pem_body(base / "PKCS8/ec_oid_not_in_reg_private_2.pkcs8.pem")));
    // The refusal reaches the EVP layer as DECODE_ERROR.
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::DECODE_ERROR));
}

TEST(EcKeyEncodings, NamedCurveOids) {
    // The P-256 OID, then the same with one byte more.
    const bytes p256 = from_hex("06082a8648ce3d030107");
    CBS cbs;
    cbs_init_view(&cbs, p256.data(), p256.size());
    EXPECT_EQ(ec_parse_curve_oid(&cbs), ec_group_p256());
    const bytes longer = from_hex("06092a8648ce3d03010700");
    cbs_init_view(&cbs, longer.data(), longer.size());
    err_clear_queue();
    // One extra content byte turns the OID into an unknown one, which is refused with
    // UNKNOWN_GROUP.
    EXPECT_EQ(ec_parse_curve_oid(&cbs), nullptr);
    EXPECT_TRUE(newest_error(lib::EC, ec_reason::UNKNOWN_GROUP));

    // Every built-in curve writes an OID that reads back as itself.
    for (auto getter : ec_builtin_groups) {
        const EC_GROUP* group = getter();
        CBB cbb;
        ASSERT_TRUE(cbb_init_growable(&cbb, 0));
        // Each built-in group writes its named-curve OID; reading it back must return the same
        // group object and report EC_PARAMS_NAMED.
        ASSERT_TRUE(ec_marshal_curve_oid(&cbb, group));
        cbs_init_view(&cbs, CBB_data(&cbb), CBB_len(&cbb));
        int kind = 0;
        EXPECT_EQ(ec_parse_parameters(&cbs, &kind), group) << group->description;
        EXPECT_EQ(kind, EC_PARAMS_NAMED);
        CBB_cleanup(&cbb);
    }
    // A null pointer for the kind output is refused with NULL_ARGUMENT.
    EXPECT_EQ(ec_parse_parameters(&cbs, nullptr), nullptr);
    EXPECT_TRUE(newest_error(lib::COMMON, reason::NULL_ARGUMENT));
}

// ECParameters with explicit prime-curve parameters, written here from a built-in group.
struct explicit_spec {
    const EC_GROUP* group;
    std::uint8_t form = 4;  // first byte of the base point
    // Whether the optional cofactor INTEGER is written at all.
    bool cofactor = true;
    std::uint8_t cofactor_value = 1;
    // Adds 1 to b, so the parameters match no built-in curve.
    bool change_b = false;
    // Writes b with one extra leading zero byte beyond the field length.
    bool b_leading_zero = false;
};

// Writes a value at the byte length of the field modulus, after extra_zeros leading zero bytes.
// P-521's 66-byte field with one extra zero gives 67 bytes.
bytes field_bytes(const EC_GROUP* group, const bignum* value, std::size_t extra_zeros = 0) {
    bytes out(extra_zeros + BN_num_bytes(&group->field.N));
    bn_bn2bin_padded(out.data() + extra_zeros, out.size() - extra_zeros, value);
    return out;
}

// Builds explicit ECParameters from a built-in group: version 1, the prime field with p, the
// curve's a and b, the encoded base point, the order and optionally the cofactor, all bent as spec
// asks.
bytes explicit_params(const explicit_spec& spec) {
    const EC_GROUP* group = spec.group;
    bignum* p = bn_new();
    bignum* a = bn_new();
    bignum* b = bn_new();
    bignum* x = bn_new();
    bignum* y = bn_new();
    EXPECT_TRUE(ec_group_get_curve(group, p, a, b));
    EXPECT_TRUE(ec_point_get_affine_coordinates(group, ec_group_get0_generator(group), x, y));
    if (spec.change_b) bn_add_word(b, 1);
    CBB cbb, params, field, curve, child;
    EXPECT_TRUE(cbb_init_growable(&cbb, 0));
    const bytes prime_field = from_hex("2a8648ce3d0101");
    // Form 4 writes x then y after the form byte. Any other form writes only x, so form 2 gives a
    // compressed-style base point.
    bytes base = {spec.form};
    const bytes bx = field_bytes(group, x), by = field_bytes(group, y);
    base.insert(base.end(), bx.begin(), bx.end());
    if (spec.form == 4) base.insert(base.end(), by.begin(), by.end());
    const bytes a_bytes = field_bytes(group, a);
    const bytes b_bytes = field_bytes(group, b, spec.b_leading_zero ? 1 : 0);
    // The writes short-circuit in order. CBB_flush completes the nested lengths before the bytes
    // are copied out.
    bool ok =
        cbb_add_child(&cbb, &params, CBS_ASN1_SEQUENCE) && cbb_add_der_integer_u64(&params, 1) &&
        cbb_add_child(&params, &field, CBS_ASN1_SEQUENCE) && cbb_add_child(&field, &child, CBS_ASN1_OBJECT) &&
        cbb_append_bytes(&child, prime_field.data(), prime_field.size()) && bn_marshal_der_unsigned(&field, p) &&
        cbb_add_child(&params, &curve, CBS_ASN1_SEQUENCE) && cbb_add_child(&curve, &child, CBS_ASN1_OCTETSTRING) &&
        cbb_append_bytes(&child, a_bytes.data(), a_bytes.size()) &&
        cbb_add_child(&curve, &child, CBS_ASN1_OCTETSTRING) &&
        cbb_append_bytes(&child, b_bytes.data(), b_bytes.size()) &&
        cbb_add_child(&params, &child, CBS_ASN1_OCTETSTRING) && cbb_append_bytes(&child, base.data(), base.size()) &&
        bn_marshal_der_unsigned(&params, EC_GROUP_get0_order(group)) &&
        (!spec.cofactor || cbb_add_der_integer_u64(&params, spec.cofactor_value)) && CBB_flush(&cbb);
    // EXPECT rather than ASSERT, so the function still returns whatever was written and frees its
    // numbers.
    EXPECT_TRUE(ok);
    bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    for (bignum* n : {p, a, b, x, y}) bignum_free(n);
    return out;
}

TEST(EcKeyEncodings, ExplicitParametersOfBuiltInCurves) {
    struct row {
        const char* what;
        explicit_spec spec;
        const EC_GROUP* expect;  // NULL: refused with `reason`
        int reason;
    };
    const EC_GROUP* p384 = ec_group_p384();
    // Fields are set in order: group, form, cofactor present, cofactor value, change_b,
    // b_leading_zero. For example, {p384, 4, false} leaves out the cofactor.
    const row rows[] = {
        {"P-384", {p384}, p384, 0},
        {"P-384 without cofactor", {p384, 4, false}, p384, 0},
        {"P-521, b with a leading zero", {ec_group_p521(), 4, true, 1, false, true}, ec_group_p521(), 0},
        {"P-384 with b changed", {p384, 4, true, 1, true}, nullptr, ec_reason::UNKNOWN_GROUP},
        {"P-384, compressed base", {p384, 2}, nullptr, ec_reason::INVALID_FORM},
        {"P-384, cofactor 2", {p384, 4, true, 2}, nullptr, ec_reason::UNKNOWN_GROUP},
    };
    for (const row& r : rows) {
        const bytes der = explicit_params(r.spec);
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        int kind = -1;
        err_clear_queue();
        EXPECT_EQ(ec_parse_parameters(&cbs, &kind), r.expect) << r.what;
        if (r.expect != nullptr) {
            EXPECT_EQ(kind, EC_PARAMS_EXPLICIT) << r.what;
            // An accepted encoding must be consumed entirely.
            EXPECT_EQ(cbs_remaining_len(&cbs), 0u) << r.what;
        } else {
            EXPECT_TRUE(newest_error(lib::EC, r.reason)) << r.what;
        }
    }
}

TEST(EcKeyEncodings, PrivateKeyForms) {
    key_ptr key = generated(ec_curve::P256);
    ASSERT_TRUE(key);
    const EC_KEY* ec = ec_of(key.get());

    // Without the public key: it is recomputed and remembered as absent.
    CBB cbb;
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    // Leaves the public key out of the encoding.
    ASSERT_TRUE(ec_marshal_private_key(&cbb, ec, EC_PKEY_NO_PUBKEY));
    CBS cbs;
    cbs_init_view(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    ec_key_ptr parsed(ec_parse_private_key(&cbs, nullptr));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ec_key_get_enc_flags(parsed.get()) & EC_PKEY_NO_PUBKEY, EC_PKEY_NO_PUBKEY);
    EXPECT_EQ(ec_point_cmp(ec_group_p256(), ec_key_get0_public_key(parsed.get()), ec_key_get0_public_key(ec)), 0);

    // Parameters naming P-256 read against P-384.
    cbs_init_view(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    err_clear_queue();
    EXPECT_EQ(ec_parse_private_key(&cbs, ec_group_p384()), nullptr);
    EXPECT_TRUE(newest_error(lib::EC, ec_reason::GROUP_MISMATCH));
    CBB_cleanup(&cbb);

    // Without parameters and without an expected group.
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    ASSERT_TRUE(ec_marshal_private_key(&cbb, ec, EC_PKEY_NO_PARAMETERS));
    cbs_init_view(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    err_clear_queue();
    // Without parameters in the encoding and without an expected group, the parser cannot pick a
    // curve and reports MISSING_PARAMETERS.
    EXPECT_EQ(ec_parse_private_key(&cbs, nullptr), nullptr);
    EXPECT_TRUE(newest_error(lib::EC, ec_reason::MISSING_PARAMETERS));
    CBB_cleanup(&cbb);

    // P-521 scalars take the order's full 66 bytes, however small.
    key_ptr small = private_key(ec_group_p521(), {0x05});
    ASSERT_TRUE(small);
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    ASSERT_TRUE(ec_marshal_private_key(&cbb, ec_of(small.get()), EC_PKEY_NO_PARAMETERS | EC_PKEY_NO_PUBKEY));
    // The expected bytes are a fixed prefix followed by 64 zero bytes and then 0x05. The one-byte
    // scalar is written padded rather than minimally.
    const bytes expect = [] {
        bytes b = from_hex("3047020101044200");
        b.resize(b.size() + 64, 0);
        b.push_back(0x05);
        return b;
    }();
    EXPECT_EQ(bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)), expect);
    CBB_cleanup(&cbb);

    // PKCS#8 round trip of a generated key.
    const bytes pkcs8 = encode_with(ec_asn1_meth.encode_private_der, key.get());
    key_ptr back = parse_private(pkcs8);
    ASSERT_TRUE(back);
    // The PKCS#8 of a freshly generated key must also encode back to itself after parsing.
    EXPECT_EQ(encode_with(ec_asn1_meth.encode_private_der, back.get()), pkcs8);
}

TEST(EcKeyEncodings, SignatureDerTrailingByteAndNegative) {
    const bytes good = from_hex("3006020101020101");
    // Holds the parsed signature with ecdsa_sig_free as deleter, so the good one is released when
    // the test ends.
    std::unique_ptr<ecdsa_sig, decltype(&ecdsa_sig_free)> sig(ecdsa_sig_from_der_bytes(good.data(), good.size()),
                                                              ecdsa_sig_free);
    ASSERT_TRUE(sig);
    // Each malformed encoding is refused with BAD_SIGNATURE from the ECDSA layer.
    for (const char* hex : {"300602010102010100", "3006020181020101"}) {
        const bytes bad = from_hex(hex);
        err_clear_queue();
        EXPECT_EQ(ecdsa_sig_from_der_bytes(bad.data(), bad.size()), nullptr) << hex;
        EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE)) << hex;
    }
}

// ---------------------------------------------------------------------------------------------
// Operations through contexts

/** Derives with `own` and `peer`, `out_len` bytes of room; nullopt on failure. */
std::optional<bytes> derive(EVP_PKEY* own, EVP_PKEY* peer, std::size_t out_len) {
    ctx_ptr ctx(evp_pkey_ctx_for_key(own, nullptr));
    if (!ctx || !evp_pkey_derive_init(ctx.get()) || !evp_pkey_derive_set_peer(ctx.get(), peer)) return std::nullopt;
    bytes out(out_len);
    if (!evp_pkey_derive(ctx.get(), out.data(), &out_len)) return std::nullopt;
    out.resize(out_len);
    return out;
}

struct wycheproof_ecdh {
    const char* file;
    // A group getter, called inside the test, so each parameter names its curve without building
    // it at instantiation.
    const EC_GROUP* (*group)();
};

class EcdhWycheproof : public ::testing::TestWithParam<wycheproof_ecdh> {};

// The peer keys come as SubjectPublicKeyInfo: a key of another curve, a malformed encoding or a
// point off the curve is refused by parsing or by the derive set-up or computation.
TEST_P(EcdhWycheproof, DerivesAsPublished) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    std::ifstream file(*dir / GetParam().file);
    ASSERT_TRUE(file);
    const nlohmann::json document = nlohmann::json::parse(file);
    const EC_GROUP* group = GetParam().group();
    for (const auto& test_group : document.at("testGroups")) {
        for (const auto& test : test_group.at("tests")) {
            const int id = test.at("tcId");
            const std::string result = test.at("result");
            // The private scalar is always usable. Each case varies only the encoded peer, which
            // may fail to parse.
            key_ptr own = private_key(group, from_hex(test.at("private")));
            ASSERT_TRUE(own) << id;
            key_ptr peer = parse_public(from_hex(test.at("public")));
            // A peer that failed to parse counts as no secret. 66 bytes is enough for the longest
            // secret, P-521's 66-byte x-coordinate.
            const auto secret = peer ? derive(own.get(), peer.get(), 66) : std::nullopt;
            const auto& flags = test.at("flags");
            const bool no_cofactor = std::find(flags.begin(), flags.end(), "NoCofactor") != flags.end();
            // Cases marked valid, or flagged NoCofactor, must derive the published secret.
            if (result == "valid" || no_cofactor) {
                // Explicit parameters without a cofactor still match the built-in curve, whose
                // cofactor is 1: the key is that curve's and the agreement is sound.
                ASSERT_TRUE(secret) << id << " " << test.at("comment");
                EXPECT_EQ(*secret, from_hex(test.at("shared"))) << id;
            } else if (result == "invalid") {
                EXPECT_FALSE(secret) << id << " " << test.at("comment");
            } else if (secret) {
                EXPECT_EQ(*secret, from_hex(test.at("shared"))) << id;
            }
        }
    }
}

// Each file becomes its own test, named from the file name.
INSTANTIATE_TEST_SUITE_P(Files, EcdhWycheproof,
                         ::testing::Values(wycheproof_ecdh{"ecdh_secp256r1_test.json", ec_group_p256},
                                           wycheproof_ecdh{"ecdh_secp256k1_test.json", ec_group_secp256k1},
                                           wycheproof_ecdh{"ecdh_secp384r1_test.json", ec_group_p384},
                                           wycheproof_ecdh{"ecdh_secp521r1_test.json", ec_group_p521}),
                         [](const auto& info) { return test_vectors::file_test_name(info.param.file); });

TEST(EcKeyOperations, DeriveLengthsAndPeers) {
    key_ptr a = generated(ec_curve::P256);
    key_ptr b = generated(ec_curve::P256);
    ASSERT_TRUE(a && b);
    ctx_ptr ctx(evp_pkey_ctx_for_key(a.get(), nullptr));
    ASSERT_TRUE(evp_pkey_derive_init(ctx.get()));
    ASSERT_TRUE(evp_pkey_derive_set_peer(ctx.get(), b.get()));
    std::size_t len = 0;
    ASSERT_TRUE(evp_pkey_derive(ctx.get(), nullptr, &len));
    // A null buffer asks only for the length: 32 bytes for P-256.
    EXPECT_EQ(len, 32u);

    const auto full = derive(a.get(), b.get(), 32);
    ASSERT_TRUE(full);
    EXPECT_EQ(derive(b.get(), a.get(), 100), full);  // both sides agree; a long buffer gets 32 bytes
    // A 16-byte buffer receives the first 16 bytes of the full secret rather than an error.
    EXPECT_EQ(derive(a.get(), b.get(), 16), bytes(full->begin(), full->begin() + 16));

    // A peer made from parameters alone has no point.
    EVP_PKEY* params_only = evp_pkey_new();
    // The key gets only the parameters of a, with no point.
    ASSERT_TRUE(evp_pkey_copy_parameters(params_only, a.get()));
    key_ptr params_key(params_only);
    ctx_ptr with_empty_peer(evp_pkey_ctx_for_key(a.get(), nullptr));
    ASSERT_TRUE(evp_pkey_derive_init(with_empty_peer.get()));
    // set_peer accepts the pointless key. Derivation then fails with INVALID_PEER_KEY, where DH
    // reports KEYS_NOT_SET for the same case.
    ASSERT_TRUE(evp_pkey_derive_set_peer(with_empty_peer.get(), params_key.get()));
    std::uint8_t out[32];
    len = sizeof(out);
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_derive(with_empty_peer.get(), out, &len));
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::INVALID_PEER_KEY));

    // No peer at all.
    ctx_ptr lonely(evp_pkey_ctx_for_key(a.get(), nullptr));
    ASSERT_TRUE(evp_pkey_derive_init(lonely.get()));
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_derive(lonely.get(), out, &len));
    // With no peer at all, derivation fails with KEYS_NOT_SET.
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::KEYS_NOT_SET));

    // A P-384 peer against a P-256 key is refused at set-up.
    key_ptr other = generated(ec_curve::P384);
    ctx_ptr mixed(evp_pkey_ctx_for_key(a.get(), nullptr));
    ASSERT_TRUE(evp_pkey_derive_init(mixed.get()));
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_derive_set_peer(mixed.get(), other.get()));
    // A peer on another curve is refused at set-up with DIFFERENT_PARAMETERS.
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::DIFFERENT_PARAMETERS));
}

TEST(EcKeyOperations, SignAndVerifyThroughContexts) {
    key_ptr key = generated(ec_curve::P256);
    ASSERT_TRUE(key);
    const bytes digest(32, 0x42);
    ctx_ptr ctx(evp_pkey_ctx_for_key(key.get(), nullptr));
    ASSERT_TRUE(evp_pkey_sign_init(ctx.get()));
    std::size_t len = 0;
    ASSERT_TRUE(evp_pkey_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()));
    // 72 is the DER bound for two 32-byte INTEGERs with sign bytes: 2 + 2 × (2 + 33).
    EXPECT_EQ(len, 72u);
    bytes sig(72);
    // One byte less than the reported maximum is refused before signing.
    len = 71;
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::BUFFER_TOO_SMALL));
    len = 72;
    ASSERT_TRUE(evp_pkey_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()));
    // The actual DER length can be below 72 when r or s is short, so sig is trimmed.
    EXPECT_LE(len, 72u);
    sig.resize(len);

    // Verified by the key's public half alone, after a round trip through SubjectPublicKeyInfo.
    key_ptr pub = parse_public(encode_with(ec_asn1_meth.encode_public_der, key.get()));
    ASSERT_TRUE(pub);
    // The re-parsed public key carries the same curve as the full key.
    EXPECT_EQ(evp_pkey_cmp_parameters(pub.get(), key.get()), 1);
    ctx_ptr vctx(evp_pkey_ctx_for_key(pub.get(), nullptr));
    ASSERT_TRUE(evp_pkey_verify_init(vctx.get()));
    EXPECT_EQ(evp_pkey_verify(vctx.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
    bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(evp_pkey_verify(vctx.get(), sig.data(), sig.size(), other.data(), other.size()), 0);
    EXPECT_EQ(evp_pkey_size(key.get()), 72);
}

TEST(EcKeyOperations, ControlsAndGeneration) {
    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::EC, nullptr));
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(evp_pkey_keygen_init(ctx.get()));
    EVP_PKEY* key = nullptr;
    // With no curve chosen, keygen fails; the newest error is checked by its number in the EVP
    // library.
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_keygen(ctx.get(), &key));
    EXPECT_TRUE(newest_error(lib::EVP, 124));

    struct curve_name {
        const char* name;
        int curve_id;
    };
    // Each name selects its curve on the same context. Later keygen calls use the curve set last.
    for (const curve_name c : {curve_name{"P-384", ec_curve::P384}, curve_name{"secp256k1", ec_curve::SECP256K1},
                               curve_name{"prime256v1", ec_curve::P256}}) {
        ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "ec_paramgen_curve", c.name), 1) << c.name;
        ASSERT_TRUE(evp_pkey_keygen(ctx.get(), &key)) << c.name;
        key_ptr owned(key);
        // Resets key so the next keygen does not receive a pointer already owned by owned.
        key = nullptr;
        EXPECT_EQ(ec_key_get0_group(ec_of(owned.get()))->curve_id, c.curve_id) << c.name;
        // Each generated key must pass ec_key_check_fips.
        EXPECT_EQ(ec_key_check_fips(ec_of(owned.get())), 1) << c.name;
    }
    err_clear_queue();
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "ec_paramgen_curve", "P-999"), 0);
    EXPECT_TRUE(newest_error(lib::EVP, 109));
    // "explicit" is refused with -2, while "named_curve" returns 1.
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "ec_param_enc", "explicit"), -2);
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "ec_param_enc", "named_curve"), 1);
    EXPECT_EQ(evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx.get(), 999), 0);
    // P-256 is the last curve set here, so the copied generation context below must produce P-256.
    EXPECT_EQ(evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx.get(), ec_curve::P256), 1);

    // The signature digest.
    key_ptr p256 = generated(ec_curve::P256);
    ctx_ptr sctx(evp_pkey_ctx_for_key(p256.get(), nullptr));
    ASSERT_TRUE(evp_pkey_sign_init(sctx.get()));
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_ctx_set_signature_digest(sctx.get(), evp_md5()));
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::INVALID_DIGEST_TYPE));
    EXPECT_TRUE(evp_pkey_ctx_set_signature_digest(sctx.get(), evp_sha3_256()));
    const EVP_MD* md = nullptr;
    EXPECT_TRUE(evp_pkey_ctx_ctrl(sctx.get(), -1, -1, evp_pkey_ctrl::GET_MD, 0, &md));
    EXPECT_EQ(md, evp_sha3_256());
    err_clear_queue();
    // An unknown command number returns 0 and queues COMMAND_NOT_SUPPORTED.
    EXPECT_FALSE(evp_pkey_ctx_ctrl(sctx.get(), -1, -1, 4242, 0, nullptr));
    EXPECT_TRUE(newest_error(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED));

    // A copy keeps the digest; a copied generation context keeps its curve.
    ctx_ptr copy(evp_pkey_ctx_dup(sctx.get()));
    ASSERT_TRUE(copy);
    md = nullptr;
    EXPECT_TRUE(evp_pkey_ctx_ctrl(copy.get(), -1, -1, evp_pkey_ctrl::GET_MD, 0, &md));
    EXPECT_EQ(md, evp_sha3_256());
    ctx_ptr gen_copy(evp_pkey_ctx_dup(ctx.get()));
    // The duplicated generation context produces a key on the curve set on the original.
    ASSERT_TRUE(gen_copy && evp_pkey_keygen(gen_copy.get(), &key));
    key_ptr from_copy(key);
    EXPECT_EQ(ec_key_get0_group(ec_of(from_copy.get()))->curve_id, ec_curve::P256);
}

}  // namespace
}  // namespace qel::lc
