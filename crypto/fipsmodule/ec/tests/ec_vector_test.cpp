// Published vectors through each curve's method: Wycheproof ECDH (the peer's point is decoded with
// the point decoder, so every invalid point must be refused there, and the shared secret is the x
// coordinate of private * peer), the brainpool key agreements of RFC 7027 and compressed points.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/fipsmodule/ec/tests/ec_test_util.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using namespace ec_test;

// A Wycheproof file name paired with the factory of the group its vectors use. The file name also
// gives the test instance its name.
struct vector_file {
    const char* file;
    const EC_GROUP* (*group)();
};

// gtest prints the parameter through this overload, so a failing instance is reported by its
// vector file.
void PrintTo(const vector_file& v, std::ostream* os) { *os << v.file; }

// DER definite length, covering lengths below 65536. It uses the short form below 128, otherwise
// 0x81 and one byte, or 0x82 and two big-endian bytes. For example, 200 gives {0x81, 0xc8} and 300
// gives {0x82, 0x01, 0x2c}.
bytes der_length(std::size_t len) {
    if (len < 0x80) return {static_cast<std::uint8_t>(len)};
    if (len < 0x100) return {0x81, static_cast<std::uint8_t>(len)};
    return {0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// One tag-length-value: the tag, then the body's DER length, then the body.
bytes der(std::uint8_t tag, const bytes& body) {
    bytes out{tag};
    const bytes len = der_length(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The point of a SubjectPublicKeyInfo naming the group's curve, in exact DER and nothing else:
// explicit parameters, other curves and broken DER are the key parser's business, not ours.
std::optional<bytes> point_of_named_key(const EC_GROUP* group, const bytes& spki) {
    // The AlgorithmIdentifier's contents are this fixed OID followed by the group's own curve OID,
    // so a key naming any other curve cannot match below.
    bytes algorithm = der(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
    const bytes curve = der(0x06, bytes(group->oid, group->oid + group->oid_len));
    algorithm.insert(algorithm.end(), curve.begin(), curve.end());
    // Tries the compressed length first, then the uncompressed one. For a 32-byte field that is
    // 33, then 65.
    for (std::size_t point_len : {1 + field_len(group), 1 + 2 * field_len(group)}) {
        if (spki.size() < point_len) continue;
        // The trailing point_len bytes are only a guess at the point. The guess is kept only if
        // rebuilding the whole key around it gives back the input exactly.
        const bytes point(spki.end() - static_cast<long>(point_len), spki.end());
        // The leading zero is the BIT STRING's count of unused bits.
        bytes bit_string{0};
        bit_string.insert(bit_string.end(), point.begin(), point.end());
        bytes body = der(0x30, algorithm);
        const bytes key = der(0x03, bit_string);
        body.insert(body.end(), key.begin(), key.end());
        // Byte-for-byte comparison with a fresh exact encoding. Any other tag, a longer length
        // form or trailing data makes it differ, and the next length is tried.
        if (der(0x30, body) == spki) return point;
    }
    return std::nullopt;
}

class EcWycheproofTest : public ::testing::TestWithParam<vector_file> {};

// For every vector: extract the point, decode it, then either expect a refusal or compare
// x(private * peer) with the listed secret.
TEST_P(EcWycheproofTest, EcdhSharedSecrets) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::filesystem::path path = *dir / GetParam().file;
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot open " << path;
    const nlohmann::json document = nlohmann::json::parse(file);
    const EC_GROUP* group = GetParam().group();
    ctx_ptr ctx(bn_ctx_new());
    for (const auto& test_group : document.at("testGroups")) {
        for (const auto& test : test_group.at("tests")) {
            const std::string result = test.at("result");
            SCOPED_TRACE(::testing::Message() << "tcId " << test.at("tcId").get<int>() << " ("
                                              << test.at("comment").get<std::string>() << ")");
            // Starts each vector with an empty error queue so that one case's errors do not leak
            // into the next.
            err_clear_queue();
            const auto encoded = point_of_named_key(group, from_hex(test.at("public")));
            point_ptr peer(ec_point_new(group));
            // A key whose point cannot be extracted counts as undecoded, the same as a point the
            // decoder refuses.
            const bool decoded =
                encoded && ec_point_from_bytes(group, peer.get(), encoded->data(), encoded->size(), ctx.get());
            // An invalid vector is checked only by being refused here; nothing is computed for it.
            if (result == "invalid") {
                EXPECT_FALSE(decoded);
                continue;
            }
            if (!decoded) {
                EXPECT_EQ(result, "acceptable");  // refused for its key format, which may be accepted or not
                continue;
            }
            const bytes private_bytes = from_hex(test.at("private"));
            // BN_bin2bn with a null target allocates a new number, which bn_ptr then frees.
            bn_ptr private_bn(BN_bin2bn(private_bytes.data(), private_bytes.size(), nullptr));
            ec_scalar k;
            // ASSERT: a private key the group refuses ends the whole file's run, not just this
            // vector.
            ASSERT_TRUE(ec_bignum_to_scalar(group, &k, private_bn.get()));
            ec_jacobian_point product;
            // The multiplication runs on the decoded peer's raw Jacobian coordinates with the
            // group's own method.
            group->method->scalar_mul(group, &product, &peer->raw, &k);
            std::uint8_t shared[EC_MAX_BYTES];
            std::size_t shared_len = 0;
            // The buffer fits the largest field; shared_len receives the length actually written,
            // which is compared as hex.
            ASSERT_TRUE(ec_get_x_coordinate_as_bytes(group, shared, &shared_len, sizeof(shared), &product));
            EXPECT_EQ(to_hex(bytes(shared, shared + shared_len)), test.at("shared").get<std::string>());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcWycheproofTest,
                         ::testing::Values(vector_file{"ecdh_secp256k1_test.json", ec_group_secp256k1},
                                           vector_file{"ecdh_secp224r1_test.json", ec_group_p224},
                                           vector_file{"ecdh_secp256r1_test.json", ec_group_p256},
                                           vector_file{"ecdh_secp384r1_test.json", ec_group_p384},
                                           vector_file{"ecdh_secp521r1_test.json", ec_group_p521}),
                         [](const ::testing::TestParamInfo<vector_file>& info) {
                             // Drops the 5-character prefix and everything from "_test", so
                             // "ecdh_secp256r1_test.json" becomes "secp256r1".
                             std::string name = info.param.file;
                             return name.substr(5, name.find("_test") - 5);
                         });

// Maps the curve labels of the text vector files to groups. An unknown label gives nullptr, which
// both callers assert against.
const EC_GROUP* group_by_vector_name(const std::string& name) {
    if (name == "brainpoolP256r1") return ec_group_brainpool_p256r1();
    if (name == "brainpoolP384r1") return ec_group_brainpool_p384r1();
    if (name == "brainpoolP512r1") return ec_group_brainpool_p512r1();
    if (name == "SECP256R1") return ec_group_p256();
    if (name == "SECP256K1") return ec_group_secp256k1();
    return nullptr;
}

// Builds 0x04 || x || y, left-padding each hex coordinate with '0' up to the field width in hex
// digits. For example, a 62-digit P-256 x gets two zeros to reach 64.
bytes uncompressed(const EC_GROUP* group, const std::string& x, const std::string& y) {
    const std::size_t len = 2 * field_len(group);
    bytes out{0x04};
    for (const std::string& coordinate : {x, y}) {
        const bytes b = from_hex(std::string(len - coordinate.size(), '0') + coordinate);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// An ec_bignum_to_scalar refusal is only recorded as a failure, and k is then returned as zero.
ec_scalar private_scalar(const EC_GROUP* group, const std::string& hex) {
    bn_ptr bn(BN_bin2bn(from_hex(hex).data(), hex.size() / 2, nullptr));
    ec_scalar k{};
    EXPECT_TRUE(ec_bignum_to_scalar(group, &k, bn.get()));
    return k;
}

// Checks both public keys by base multiplication. It then checks that both sides of the agreement
// reach the same full point Z, y included, not only its x.
TEST(EcVectorTest, BrainpoolKeyAgreements) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "the cryptography vectors package is not installed";
    for (const auto& record : test_vectors::read_records(*dir / "asymmetric/ECDH/brainpool.txt")) {
        const EC_GROUP* group = group_by_vector_name(record.text("curve"));
        ASSERT_NE(group, nullptr) << record.text("curve");
        SCOPED_TRACE(record.text("curve"));
        const ec_scalar da = private_scalar(group, record.text("dA")), db = private_scalar(group, record.text("dB"));
        const bytes qa = uncompressed(group, record.text("x_qA"), record.text("y_qA"));
        const bytes qb = uncompressed(group, record.text("x_qB"), record.text("y_qB"));
        const bytes z = uncompressed(group, record.text("x_Z"), record.text("y_Z"));
        ec_jacobian_point r;
        group->method->scalar_mul_base(group, &r, &da);
        EXPECT_EQ(to_hex(encode(group, r)), to_hex(qa));
        group->method->scalar_mul_base(group, &r, &db);
        EXPECT_EQ(to_hex(encode(group, r)), to_hex(qb));
        // decode expects valid encodings, which the two checks above have just confirmed.
        const ec_jacobian_point pa = decode(group, qa), pb = decode(group, qb);
        group->method->scalar_mul(group, &r, &pb, &da);
        EXPECT_EQ(to_hex(encode(group, r)), to_hex(z));
        group->method->scalar_mul(group, &r, &pa, &db);
        EXPECT_EQ(to_hex(encode(group, r)), to_hex(z));
    }
}

// Each compressed encoding must decode and re-encode uncompressed to the listed X and Y. This
// shows y was recovered with the right parity.
TEST(EcVectorTest, CompressedPointsRecoverY) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "the cryptography vectors package is not installed";
    ctx_ptr ctx(bn_ctx_new());
    for (const auto& record : test_vectors::read_records(*dir / "asymmetric/EC/compressed_points.txt")) {
        const EC_GROUP* group = group_by_vector_name(record.text("CURVE"));
        ASSERT_NE(group, nullptr) << record.text("CURVE");
        SCOPED_TRACE(record.text("POINT"));
        const bytes point = record.hex("POINT");
        point_ptr p(ec_point_new(group));
        ASSERT_TRUE(ec_point_from_bytes(group, p.get(), point.data(), point.size(), ctx.get()));
        // encode works from the decoded point's raw Jacobian form, so the comparison covers the
        // decoder's stored coordinates.
        EXPECT_EQ(to_hex(encode(group, p->raw)), to_hex(uncompressed(group, record.text("X"), record.text("Y"))));
    }
}

}  // namespace
}  // namespace qel::lc
