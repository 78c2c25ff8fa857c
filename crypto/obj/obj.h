#pragma once

// The object table: every algorithm, key type, curve and attribute type the library names has an
// object number, and one built-in table relates each number to a short name, a long name and the
// content bytes of its OBJECT IDENTIFIER. Parsers map an OID read from DER to its number here; the
// textual key-operation controls map curve names. The table never changes, so it needs no lock.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

struct CBS;

/** Object numbers the library's code acts on. */
namespace nid {
inline constexpr int UNDEF = 0;
inline constexpr int MD5 = 4;
inline constexpr int RSA_ENCRYPTION = 6;
inline constexpr int RSA = 19;
inline constexpr int DH_KEY_AGREEMENT = 28;
inline constexpr int SHA1 = 64;
inline constexpr int MD5_SHA1 = 114;
inline constexpr int DSA = 116;
inline constexpr int RIPEMD160 = 117;
inline constexpr int MD4 = 257;
inline constexpr int EC_PUBLIC_KEY = 408;
inline constexpr int PRIME256V1 = 415;
inline constexpr int SHA256 = 672;
inline constexpr int SHA384 = 673;
inline constexpr int SHA512 = 674;
inline constexpr int SHA224 = 675;
inline constexpr int SECP224R1 = 713;
inline constexpr int SECP256K1 = 714;
inline constexpr int SECP384R1 = 715;
inline constexpr int SECP521R1 = 716;
inline constexpr int HMAC = 855;
inline constexpr int RSASSA_PSS = 912;
inline constexpr int RSAES_OAEP = 919;
inline constexpr int BRAINPOOL_P224R1 = 925;
inline constexpr int BRAINPOOL_P256R1 = 927;
inline constexpr int BRAINPOOL_P320R1 = 929;
inline constexpr int BRAINPOOL_P384R1 = 931;
inline constexpr int BRAINPOOL_P512R1 = 933;
inline constexpr int X25519 = 948;
inline constexpr int ED25519 = 949;
inline constexpr int SHA512_256 = 962;
inline constexpr int SHA3_224 = 965;
inline constexpr int SHA3_256 = 966;
inline constexpr int SHA3_384 = 967;
inline constexpr int SHA3_512 = 968;
inline constexpr int HKDF = 969;
inline constexpr int KEM = 970;
inline constexpr int SHA512_224 = 978;
inline constexpr int MLKEM512 = 988;
inline constexpr int MLKEM768 = 989;
inline constexpr int MLKEM1024 = 990;
inline constexpr int PQDSA = 993;
inline constexpr int MLDSA44 = 994;
inline constexpr int MLDSA65 = 995;
inline constexpr int MLDSA87 = 996;
inline constexpr int ED25519PH = 997;
}  // namespace nid

/**
 * One object: its names, its number (0 for an object that only carries an OID, such as one read
 * from DER) and the content bytes of its OID without tag and length (`length` 0 when it has none).
 */
struct asn1_object {
    const char* sn;
    const char* ln;
    int nid;
    int length;
    const std::uint8_t* data;
    int flags;
};

/** Orders two objects by OID length first, then by the OID bytes as unsigned values. */
int obj_compare(const asn1_object* a, const asn1_object* b);

/** The object's number; for an object without a number, the number of its OID; 0 when unknown. */
int obj_to_nid(const asn1_object* obj);

/** The number of the object whose OID content bytes are the cursor's remaining bytes; 0 when unknown. */
int obj_cbs_to_nid(const CBS* cbs);

/** The number of the object with this short name; 0 when unknown. */
int obj_short_name_to_nid(const char* short_name);

/** The number of the object with this long name; 0 when unknown. */
int obj_long_name_to_nid(const char* long_name);

/** The table's record of object number `nid`; NULL for a number without an object. */
const asn1_object* obj_find_by_nid(int nid);

}  // namespace qel::lc
