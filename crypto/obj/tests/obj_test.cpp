/*
 * Checks the object table through its public lookups. A hand-written list of objects the library
 * acts on is resolved by number, by OID bytes, by the record itself and by both names, and every
 * answer must agree. Other tests walk numbers 1 to 998 to check each present record against each
 * index, check that gaps and out-of-range numbers give NULL, that objects without an OID still
 * resolve by name, and that OID order puts length before bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/obj/obj.h"

namespace qel::lc {
namespace {

// Looks up OID content bytes the way a parser would, through a cursor viewing them.
int nid_of_bytes(const std::vector<std::uint8_t>& bytes) {
    CBS cbs;
    cbs_init_view(&cbs, bytes.data(), bytes.size());
    return obj_cbs_to_nid(&cbs);
}

// Objects the library acts on, with their OID content bytes.
struct referenced_object {
    int nid;
    const char* sn;
    const char* ln;
    std::vector<std::uint8_t> oid;
};

// Built once on first use; the entries state the expected names and bytes independently of the
// table so a change to the table shows up here.
const std::vector<referenced_object>& referenced_objects() {
    static const std::vector<referenced_object> objects = {
        {nid::MD5, "MD5", "md5", {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}},
        {nid::RSA_ENCRYPTION, "rsaEncryption", "rsaEncryption", {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}},
        {nid::RSA, "RSA", "rsa", {0x55, 0x08, 0x01, 0x01}},
        {nid::SHA1, "SHA1", "sha1", {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
        {nid::EC_PUBLIC_KEY, "id-ecPublicKey", "id-ecPublicKey", {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}},
        {nid::PRIME256V1, "prime256v1", "prime256v1", {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}},
        {nid::SHA256, "SHA256", "sha256", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
        {nid::SECP256K1, "secp256k1", "secp256k1", {0x2b, 0x81, 0x04, 0x00, 0x0a}},
        {nid::SECP521R1, "secp521r1", "secp521r1", {0x2b, 0x81, 0x04, 0x00, 0x23}},
        {nid::RSASSA_PSS, "RSASSA-PSS", "rsassaPss", {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a}},
        {nid::X25519, "X25519", "X25519", {0x2b, 0x65, 0x6e}},
        {nid::ED25519, "ED25519", "ED25519", {0x2b, 0x65, 0x70}},
        {nid::SHA3_512, "SHA3-512", "sha3-512", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a}},
        {nid::KEM, "KEM", "kem", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04}},
        {nid::MLKEM768, "MLKEM768", "MLKEM768", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02}},
        {nid::MLDSA87, "MLDSA87", "MLDSA87", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13}},
        {nid::BRAINPOOL_P256R1,
         "brainpoolP256r1",
         "brainpoolP256r1",
         {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}},
        {nid::BRAINPOOL_P512R1,
         "brainpoolP512r1",
         "brainpoolP512r1",
         {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0d}},
        // Directory attributes go by their registered attribute name as the long name.
        {13, "CN", "commonName", {0x55, 0x04, 0x03}},
    };
    return objects;
}

TEST(ObjectTable, ReferencedObjectsResolveByEveryKey) {
    for (const auto& object : referenced_objects()) {
        SCOPED_TRACE(object.sn);
        const asn1_object* record = obj_find_by_nid(object.nid);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->sn, object.sn);
        EXPECT_STREQ(record->ln, object.ln);
        // The lengths must match before memcmp so the comparison never reads past the record's
        // bytes.
        ASSERT_EQ(static_cast<std::size_t>(record->length), object.oid.size());
        EXPECT_EQ(std::memcmp(record->data, object.oid.data(), object.oid.size()), 0);
        EXPECT_EQ(obj_to_nid(record), object.nid);
        EXPECT_EQ(nid_of_bytes(object.oid), object.nid);
        EXPECT_EQ(obj_short_name_to_nid(object.sn), object.nid);
        EXPECT_EQ(obj_long_name_to_nid(object.ln), object.nid);
    }
}

TEST(ObjectTable, ObjectsWithoutOid) {
    for (int number : {nid::MD5_SHA1, nid::HMAC, nid::HKDF, 985, 986, 987, nid::ED25519PH}) {
        const asn1_object* record = obj_find_by_nid(number);
        ASSERT_NE(record, nullptr) << number;
        EXPECT_EQ(record->length, 0) << number;
        // Objects without an OID still appear in the short-name index, so their own short name
        // finds them.
        EXPECT_EQ(obj_short_name_to_nid(record->sn), number);
    }
    EXPECT_EQ(obj_short_name_to_nid("HKDF"), nid::HKDF);
    EXPECT_EQ(obj_long_name_to_nid("hmac"), nid::HMAC);
}

TEST(ObjectTable, EveryRecordIsFoundThroughEachIndex) {
    int named = 0;
    for (int number = 1; number <= 998; number++) {
        const asn1_object* record = obj_find_by_nid(number);
        if (record == nullptr) continue;
        named++;
        ASSERT_EQ(record->nid, number);
        // Both names must map back to this exact number, so no two records can share a short name
        // or a long name.
        ASSERT_EQ(obj_short_name_to_nid(record->sn), number) << record->sn;
        ASSERT_EQ(obj_long_name_to_nid(record->ln), number) << record->ln;
        if (record->length > 0) {
            // A probe without a number makes obj_to_nid search the OID index instead of returning
            // record->nid at once.
            asn1_object probe{};
            probe.length = record->length;
            probe.data = record->data;
            // 379 "ORG" and 676 "identified-organization" share the OID 1.3.
            const int found = obj_to_nid(&probe);
            if (number == 379 || number == 676) {
                EXPECT_TRUE(found == 379 || found == 676);
            } else {
                ASSERT_EQ(found, number) << record->sn;
            }
        }
    }
    // 980 present out of 998 numbers leaves 18 gaps in that range.
    EXPECT_EQ(named, 980);
}

TEST(ObjectTable, NumbersWithoutObject) {
    // 0 and -1 fail obj_find_by_nid's lower bound; the others must be gaps or lie beyond the
    // table.
    for (int number : {0, -1, 102, 118, 124, 350, 393, 404, 511, 772, 774, 775, 959, 971, 975, 981, 982, 999}) {
        EXPECT_EQ(obj_find_by_nid(number), nullptr) << number;
    }
}

TEST(ObjectTable, EdgeCases) {
    const std::vector<std::uint8_t> p256 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    EXPECT_EQ(nid_of_bytes(p256), nid::PRIME256V1);
    std::vector<std::uint8_t> longer = p256;
    // One extra byte changes the length, so the lookup fails although the first eight bytes match.
    longer.push_back(0x01);
    EXPECT_EQ(nid_of_bytes(longer), nid::UNDEF);
    // An empty cursor matches no record.
    EXPECT_EQ(nid_of_bytes({}), nid::UNDEF);

    EXPECT_EQ(obj_short_name_to_nid("secp384r1"), nid::SECP384R1);
    EXPECT_EQ(obj_long_name_to_nid("secp384r1"), nid::SECP384R1);
    // Name lookups are exact and case-sensitive: "sha256" is SHA256's long name only.
    EXPECT_EQ(obj_short_name_to_nid("sha256"), nid::UNDEF);
    EXPECT_EQ(obj_long_name_to_nid("sha256"), nid::SHA256);
    EXPECT_EQ(obj_short_name_to_nid(""), nid::UNDEF);
    // A trailing space is not trimmed, so this misses the short name "SHA256".
    EXPECT_EQ(obj_short_name_to_nid("SHA256 "), nid::UNDEF);
    EXPECT_EQ(obj_short_name_to_nid(nullptr), nid::UNDEF);
    EXPECT_EQ(obj_to_nid(nullptr), nid::UNDEF);
}

TEST(ObjectTable, CompareOrdersByLengthThenBytes) {
    const std::uint8_t a[] = {0x2b, 0x65, 0x70};
    const std::uint8_t b[] = {0x2b, 0x65, 0x6e};
    const std::uint8_t c[] = {0x2a, 0x86, 0x48, 0xce};
    // Fields in declaration order: both names NULL, number 0, length, data, flags.
    const asn1_object oa{nullptr, nullptr, 0, 3, a, 0};
    const asn1_object ob{nullptr, nullptr, 0, 3, b, 0};
    const asn1_object oc{nullptr, nullptr, 0, 4, c, 0};
    // Equal lengths fall to the bytes: 0x70 against 0x6e in the last byte puts a after b.
    EXPECT_GT(obj_compare(&oa, &ob), 0);
    EXPECT_LT(obj_compare(&ob, &oa), 0);
    EXPECT_EQ(obj_compare(&oa, &oa), 0);
    EXPECT_LT(obj_compare(&oa, &oc), 0);  // shorter first, whatever the bytes
    // An object that carries a number is not looked up by its bytes.
    const asn1_object numbered{nullptr, nullptr, nid::SHA1, 3, a, 0};
    EXPECT_EQ(obj_to_nid(&numbered), nid::SHA1);
}

}  // namespace
}  // namespace qel::lc
