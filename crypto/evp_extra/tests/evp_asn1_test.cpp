/*
 * Tests the generic SubjectPublicKeyInfo and PKCS#8 framing by putting a toy key type from
 * test_key_type.h in a type list next to the built-in ones. Toy keys are encoded in each form and
 * parsed back, malformed containers are refused, and lookup by OID is checked. Each parser takes a
 * CBS cursor: on success it must consume exactly one element, and on failure it must consume
 * nothing. Refusals are told apart by the newest error code. The built-in list on its own must
 * report OIDs of types it lacks as unsupported algorithms.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/test_vectors.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using test_vectors::from_hex;
using testing::bytes;
using testing::toy_of;

// The toy type's AlgorithmIdentifier: SEQUENCE { OID 1.3.6.1.4.1.55555.1 }.
const std::string TOY_ALG = "300b06092b0601040183b20301";

bytes encode(int (*encoder)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) { return testing::encode_with(encoder, key); }

TEST(KeyContainers, ToyKeyFramesAndParsesBack) {
    // The toy key has public bytes aa bb and private bytes cc dd. Each form below expects back
    // only the halves its encoding carries.
    EVP_PKEY* key = testing::new_toy_key({0xaa, 0xbb}, {0xcc, 0xdd}, 1);
    struct form {
        int (*encoder)(CBB*, const EVP_PKEY*);
        std::string der;
        bool is_public;
        bytes pub, priv;
    };
    // The three forms are: SubjectPublicKeyInfo; PKCS#8 without a public key; and PKCS#8 carrying
    // the public key as well, so that the last one parses back to both halves.
    const form forms[] = {
        {testing::toy_asn1_meth.encode_public_der,
         "3012" + TOY_ALG +
             "03030"
             "0aabb",
         true,
         {0xaa, 0xbb},
         {}},
        {testing::toy_asn1_meth.encode_private_der, "3014020100" + TOY_ALG + "0402ccdd", false, {}, {0xcc, 0xdd}},
        {testing::toy_asn1_meth.encode_private_der_with_public,
         "3019020101" + TOY_ALG + "0402ccdd810300aabb",
         false,
         {0xaa, 0xbb},
         {0xcc, 0xdd}},
    };
    for (const form& f : forms) {
        const bytes der = encode(f.encoder, key);
        EXPECT_EQ(test_vectors::to_hex(der), f.der);
        // Whatever follows the element is the caller's: the parser takes exactly one.
        bytes input = der;
        input.push_back(0x05);
        CBS cbs;
        cbs_init_view(&cbs, input.data(), input.size());
        EVP_PKEY* parsed = f.is_public ? evp_parse_public_key_der_in(testing::key_types_with_toy(), &cbs)
                                       : evp_parse_private_key_der_in(testing::key_types_with_toy(), &cbs);
        ASSERT_NE(parsed, nullptr) << f.der;
        EXPECT_EQ(evp_pkey_id(parsed), testing::TOY_TYPE);
        EXPECT_EQ(toy_of(parsed)->pub, f.pub);
        EXPECT_EQ(toy_of(parsed)->priv, f.priv);
        EXPECT_EQ(cbs_remaining_len(&cbs), 1u);
        evp_pkey_free(parsed);
    }
    evp_pkey_free(key);
}

TEST(KeyContainers, AttributesAreSkippedWhenWellFormed) {
    // A private key followed by a well-formed attributes field parses, and only the key is kept.
    const bytes der = from_hex("301b020100" + TOY_ALG + "0402ccdd" + "a00502030100ff");
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    EVP_PKEY* parsed = evp_parse_private_key_der_in(testing::key_types_with_toy(), &cbs);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(toy_of(parsed)->priv, (bytes{0xcc, 0xdd}));
    evp_pkey_free(parsed);
}

// Every refusal leaves the caller's cursor where it was and pushes the container's reason; the
// slot's own refusals (the toy type refuses parameters) push none of the container's.
TEST(KeyContainers, RefusalsConsumeNothing) {
    struct refusal {
        const char* name;
        bool is_public;
        std::string der;
        // When the reason is 0, the refusal is the toy type's own (it refuses parameters), so only
        // the untouched cursor is checked.
        int reason;  // 0: the key type's own refusal
    };
    // The public-key cases come first, then the private-key cases. Unknown algorithms in either
    // form must report UNSUPPORTED_ALGORITHM, not DECODE_ERROR.
    const refusal cases[] = {
        {"truncated public", true,
         "3012" + TOY_ALG +
             "03030"
             "0aa",
         evp_reason::DECODE_ERROR},
        {"trailing data in public", true,
         "3014" + TOY_ALG +
             "03030"
             "0aabb0500",
         evp_reason::DECODE_ERROR},
        {"public key not a bit string", true,
         "3012" + TOY_ALG +
             "04030"
             "0aabb",
         evp_reason::DECODE_ERROR},
        {"unused bits in public key", true,
         "3012" + TOY_ALG +
             "03030"
             "1aabb",
         evp_reason::DECODE_ERROR},
        {"empty bit string", true, "300f" + TOY_ALG + "0300", evp_reason::DECODE_ERROR},
        {"indefinite length (BER)", true,
         "3080" + TOY_ALG +
             "03030"
             "0aabb0000",
         evp_reason::DECODE_ERROR},
        {"unknown algorithm", true,
         "300c3005060"
         "32a0304"
         "03030"
         "0aabb",
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"algorithm without OID", true,
         "300930020500"
         "03030"
         "0aabb",
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"parameters the type refuses", true,
         "3014300d06092b0601040183b203010500"
         "03030"
         "0aabb",
         0},
        {"wrong version", false, "3014020102" + TOY_ALG + "0402ccdd", evp_reason::DECODE_ERROR},
        {"negative version", false, "30140201ff" + TOY_ALG + "0402ccdd", evp_reason::DECODE_ERROR},
        {"public key with version 0", false, "3019020100" + TOY_ALG + "0402ccdd810300aabb", evp_reason::DECODE_ERROR},
        {"truncated private", false, "3014020100" + TOY_ALG + "0402cc", evp_reason::DECODE_ERROR},
        {"trailing data in private", false, "3016020100" + TOY_ALG + "0402ccdd0500", evp_reason::DECODE_ERROR},
        {"attributes after public key", false, "301b020101" + TOY_ALG + "0402ccdd810300aabba000",
         evp_reason::DECODE_ERROR},
        {"malformed attributes", false, "3018020100" + TOY_ALG + "0402ccdd" + "a0030201", evp_reason::DECODE_ERROR},
        {"unknown private algorithm", false,
         "300e0201003005060"
         "32a0304"
         "0402ccdd",
         evp_reason::UNSUPPORTED_ALGORITHM},
    };
    for (const refusal& c : cases) {
        // Clearing the queue makes err_peek_newest_code see only what this case pushed.
        err_clear_queue();
        const bytes der = from_hex(c.der);
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        EVP_PKEY* parsed = c.is_public ? evp_parse_public_key_der_in(testing::key_types_with_toy(), &cbs)
                                       : evp_parse_private_key_der_in(testing::key_types_with_toy(), &cbs);
        EXPECT_EQ(parsed, nullptr) << c.name;
        // Freed even though null is expected, so that a key accepted by mistake does not leak.
        evp_pkey_free(parsed);
        // Both the data pointer and the length must be unchanged, so a parser that advances and
        // then rewinds only part of the way is caught.
        EXPECT_EQ(cbs_data_ptr(&cbs), der.data()) << c.name;
        EXPECT_EQ(cbs_remaining_len(&cbs), der.size()) << c.name;
        if (c.reason != 0) {
            EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, c.reason)) << c.name;
        }
    }
}

// The built-in list holds only the types that exist: OIDs of absent types are unknown, also those
// the object table knows (Ed448).
TEST(KeyContainers, AbsentTypesAreUnknownAlgorithms) {
    const char* oids[] = {
        "06032b656f",  // X448
        "06032b6571",  // Ed448
    };
    // SEQUENCE { SEQUENCE { oid }, BIT STRING { 0, aa bb } }; every part is shorter than 128 bytes.
    const auto sequence = [](const std::string& body) {
        char header[5];
        // The header is 30 followed by the body's byte count, which is half its hex length. For
        // example, a 10-character hex body gives "3005". The short length form used here holds
        // only for bodies under 128 bytes. The buffer is 5 chars: four hex digits and the NUL.
        std::snprintf(header, sizeof header, "30%02x", static_cast<unsigned>(body.size() / 2));
        return header + body;
    };
    for (const char* oid : oids) {
        const bytes der = from_hex(sequence(sequence(oid) + "030300aabb"));
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        err_clear_queue();
        // Without an explicit list, parsing uses the built-in types only, so these OIDs must be
        // unknown there.
        EXPECT_EQ(evp_parse_public_key_der(&cbs), nullptr) << oid;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM)) << oid;
    }
}

TEST(KeyContainers, LookupByOid) {
    const bytes alg = from_hex("06092b0601040183b203010500");
    CBS algorithm, oid;
    cbs_init_view(&algorithm, alg.data(), alg.size());
    // On success, `oid` holds the OID's contents and `algorithm` is left at the parameters that
    // follow it.
    EXPECT_EQ(evp_asn1_method_from_oid(testing::key_types_with_toy(), &algorithm, &oid), &testing::toy_asn1_meth);
    EXPECT_EQ(cbs_remaining_len(&oid), sizeof(testing::TOY_OID));
    EXPECT_EQ(cbs_remaining_len(&algorithm), 2u);  // the parameters
}

}  // namespace
}  // namespace qel::lc
