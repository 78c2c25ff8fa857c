// PKCS #1 encodings: type-1 (signature) and type-2 (encryption) padding, DigestInfo prefixes,
// MGF1, PSS and OAEP. Decoders that run on decrypted data work in constant time and report one
// reason for every kind of failure.

#include <cstring>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

// Each row holds a digest identifier, that digest's length, how many of the 19 prefix bytes are
// used, and the bytes themselves; rows with a shorter prefix leave the trailing array bytes zero.
// pkcs1_prefix_for scans the rows in order, so with a duplicated identifier the first row wins.
constexpr pkcs1_prefix PREFIXES[] = {
    {4,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {64, 20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {675,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x1c}},
    {672,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {673,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {674,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
    {978,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x1c}},
    {962,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06, 0x05, 0x00, 0x04,
      0x20}},
    {965,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07, 0x05, 0x00, 0x04,
      0x1c}},
    {966,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04,
      0x20}},
    {967,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04,
      0x30}},
    {968,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a, 0x05, 0x00, 0x04,
      0x40}},
};

// The combined digest has no table row. pkcs1_check_digest and RSA_add_pkcs1_prefix test for this
// identifier before using the table, and the digest goes out without a prefix.
constexpr int NID_MD5_SHA1 = 114;
// The exact length a combined-digest input must have; any other length fails with
// INVALID_MESSAGE_LENGTH.
constexpr std::size_t MD5_SHA1_LENGTH = 36;
// Eight zero bytes hashed in front of the message hash and salt, both by the PSS encoder and by
// the verifier, so the two compute the same H.
constexpr std::uint8_t PSS_ZEROES[8] = {};

// Constant-time helpers on sizes: all ones or all zeros.
std::size_t ct_msb(std::size_t a) { return 0 - (a >> (sizeof(a) * 8 - 1)); }
// ~a & (a - 1) has its top bit set only for a = 0. For a = 0 it is all ones. For a = 1 it is ~1 &
// 0 = 0. For any other a, either a's top bit is clear and so is that of a - 1, or a's top bit is
// set and ~a clears it. ct_msb then spreads that bit into a full mask.
std::size_t ct_is_zero(std::size_t a) { return ct_msb(~a & (a - 1)); }
// All ones exactly when a ^ b is zero, e.g. ct_eq(from[0], 0) for a leading zero byte.
std::size_t ct_eq(std::size_t a, std::size_t b) { return ct_is_zero(a ^ b); }
// The top bit of the expression is the borrow of a - b. For a = 3, b = 5 the subtraction wraps
// with its top bit set, so the result is all ones. When a and b differ in their top bit, it takes
// b's top bit, which is again the right answer.
std::size_t ct_lt(std::size_t a, std::size_t b) { return ct_msb(a ^ ((a ^ b) | ((a - b) ^ a))); }
// Complement of ct_lt. The type-2 decoder uses it to demand zero_index >= 10 without a branch.
std::size_t ct_ge(std::size_t a, std::size_t b) { return ~ct_lt(a, b); }
// The mask must be all ones or all zeros; any other value would mix bits of a and b.
std::size_t ct_select(std::size_t mask, std::size_t a, std::size_t b) {
    mask = static_cast<std::size_t>(value_barrier_w(mask));
    return (mask & a) | (~mask & b);
}

/** One hash over up to three pieces into `out`. */
int hash_pieces(std::uint8_t* out, const EVP_MD* md, const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b,
                std::size_t b_len, const std::uint8_t* c, std::size_t c_len) {
    // The context is zeroed first so the cleanup below runs on every path, including a failed
    // init. Pieces passed as nullptr with length 0 add nothing, and out must hold EVP_MD_size(md)
    // bytes.
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    unsigned out_len = 0;
    const int ok = EVP_DigestInit_ex(&ctx, md, nullptr) && evp_digest_update(&ctx, a, a_len) &&
                   evp_digest_update(&ctx, b, b_len) && evp_digest_update(&ctx, c, c_len) &&
                   EVP_DigestFinal_ex(&ctx, out, &out_len);
    EVP_MD_CTX_cleanup(&ctx);
    return ok;
}

}  // namespace

// Returns nullptr for an identifier with no row, which includes the combined digest.
const pkcs1_prefix* pkcs1_prefix_for(int nid) {
    for (const pkcs1_prefix& row : PREFIXES) {
        if (row.nid == nid) return &row;
    }
    return nullptr;
}

// Builds 00 01 FF…FF 00 || from. The minimum of 11 is three fixed bytes plus eight FF bytes.
int pkcs1_pad_type1(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len) {
    if (to_len < 11) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::KEY_SIZE_TOO_SMALL);
        return 0;
    }
    if (from_len > to_len - 11) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_SMALL_FOR_KEY_SIZE);
        return 0;
    }
    to[0] = 0;
    to[1] = 1;
    // For to_len 128 and from_len 35: 90 FF bytes fill indices 2 to 91, the separator goes at 128
    // − 35 − 1 = 92, and the data occupies 93 to 127.
    std::memset(to + 2, 0xff, to_len - 3 - from_len);
    to[to_len - from_len - 1] = 0;
    if (from_len != 0) std::memcpy(to + to_len - from_len, from, from_len);
    return 1;
}

// pad stops at the first zero byte after the 00 01 header; any byte other than FF before it fails
// at once.
int pkcs1_unpad_type1(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                      std::size_t from_len) {
    // Signatures are public: this may stop at the first wrong byte.
    if (from_len < 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_SMALL);
        return 0;
    }
    if (from[0] != 0 || from[1] != 1) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BLOCK_TYPE_IS_NOT_01);
        return 0;
    }
    std::size_t pad = 2;
    for (; pad < from_len; pad++) {
        if (from[pad] == 0x00) break;
        if (from[pad] != 0xff) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_FIXED_HEADER_DECRYPT);
            return 0;
        }
    }
    // Reaching the end means no separator was found.
    if (pad == from_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::NULL_BEFORE_BLOCK_MISSING);
        return 0;
    }
    // A separator below index 10 means fewer than eight FF bytes (indices 2 to 9).
    if (pad < 10) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_PAD_BYTE_COUNT);
        return 0;
    }
    // With from_len 128 and the separator at 92, length is 128 − 92 − 1 = 35.
    const std::size_t length = from_len - pad - 1;
    if (length > max_out) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE);
        return 0;
    }
    if (length != 0) std::memcpy(out, from + pad + 1, length);
    *out_len = length;
    return 1;
}

// No padding at all: the input must fill the block exactly, and both a shorter and a longer input
// are refused.
int pad_none(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len) {
    if (from_len > to_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    if (from_len < to_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_SMALL);
        return 0;
    }
    if (from_len != 0) std::memcpy(to, from, from_len);
    return 1;
}

// Builds 00 02 || PS || 00 || from, with PS at least eight non-zero random bytes. For to_len 256
// and from_len 32, padding_len is 221, the separator sits at index 223 and the message starts at
// 224.
int pkcs1_pad_type2(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len) {
    if (to_len < 11) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::KEY_SIZE_TOO_SMALL);
        return 0;
    }
    if (from_len > to_len - 11) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    to[0] = 0;
    to[1] = 2;
    const std::size_t padding_len = to_len - 3 - from_len;
    rand_bytes(to + 2, padding_len);
    // Each zero byte in PS is redrawn one byte at a time until it is non-zero, so the first zero
    // the decoder finds is the separator.
    for (std::size_t i = 0; i < padding_len; i++) {
        while (to[2 + i] == 0) rand_bytes(to + 2 + i, 1);
    }
    to[2 + padding_len] = 0;
    if (from_len != 0) std::memcpy(to + to_len - from_len, from, from_len);
    return 1;
}

int pkcs1_unpad_type2(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                      std::size_t from_len) {
    if (from_len == 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::EMPTY_PUBLIC_KEY);
        return 0;
    }
    if (from_len < 11) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::KEY_SIZE_TOO_SMALL);
        return 0;
    }
    // valid, looking and zero_index are masks or values built without branching on the decrypted
    // bytes; every byte is visited whatever it holds.
    std::size_t valid = ct_eq(from[0], 0) & ct_eq(from[1], 2);
    std::size_t zero_index = 0, looking = ~std::size_t{0};
    for (std::size_t i = 2; i < from_len; i++) {
        const std::size_t is_zero = ct_eq(from[i], 0);
        // The select takes effect only while looking is all ones, so zero_index keeps the first
        // zero at or after index 2, and later zeros leave it unchanged.
        zero_index = ct_select(looking & is_zero, i, zero_index);
        looking &= ~is_zero;
    }
    // A zero byte was found, after at least eight bytes of padding string.
    valid &= ~looking;
    // The separator must be at index 10 or later, leaving at least eight padding bytes. A zero at
    // index 5, for example, makes valid zero.
    valid &= ct_ge(zero_index, 10);
    // Only the verdict leaves constant time; the message length is public after success.
    if (!constant_time_declassify_w(valid)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PKCS_DECODING_ERROR);
        return 0;
    }
    // The message starts just after the separator; with from_len 256 and the zero at 223,
    // msg_index is 224 and msg_len is 32.
    const std::size_t msg_index = constant_time_declassify_w(zero_index) + 1;
    const std::size_t msg_len = from_len - msg_index;
    if (msg_len > max_out) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PKCS_DECODING_ERROR);
        return 0;
    }
    if (msg_len != 0) std::memcpy(out, from + msg_index, msg_len);
    *out_len = msg_len;
    return 1;
}

// Concatenates Hash(seed || counter) for counter = 0, 1, …, with the counter as four big-endian
// bytes, and truncates the last block. For len 50 and a 32-byte hash, counter 0 gives 32 bytes and
// counter 1 gives 18. A len of 0 hashes nothing and returns 1.
int mgf1_generate(std::uint8_t* out, std::size_t len, const std::uint8_t* seed, std::size_t seed_len,
                  const EVP_MD* md) {
    const std::size_t md_len = EVP_MD_size(md);
    std::uint8_t block[EVP_MAX_MD_SIZE];
    for (std::uint32_t counter = 0; len > 0; counter++) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        if (!hash_pieces(block, md, seed, seed_len, c, 4, nullptr, 0)) {
            mem_cleanse(block, sizeof(block));
            return 0;
        }
        const std::size_t take = len < md_len ? len : md_len;
        std::memcpy(out, block, take);
        out += take;
        len -= take;
    }
    // The block can hold mask material, so it is wiped on the success path as well as on failure.
    mem_cleanse(block, sizeof(block));
    return 1;
}

// A non-zero return means the identifier is known and the length matches; callers such as
// RSA_add_pkcs1_prefix rely on this before touching the table row.
int pkcs1_check_digest(int hash_nid, std::size_t digest_len) {
    std::size_t expected = MD5_SHA1_LENGTH;
    if (hash_nid != NID_MD5_SHA1) {
        const pkcs1_prefix* row = pkcs1_prefix_for(hash_nid);
        if (row == nullptr) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNKNOWN_ALGORITHM_TYPE);
            return 0;
        }
        expected = row->digest_len;
    }
    if (digest_len != expected) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_MESSAGE_LENGTH);
        return 0;
    }
    return 1;
}

// For the combined digest, *out aliases the caller's digest and *is_alloced is 0, so it must not
// be freed. Otherwise *out is a new buffer holding prefix || digest, which the caller frees
// because *is_alloced is 1.
int RSA_add_pkcs1_prefix(std::uint8_t** out, std::size_t* out_len, int* is_alloced, int hash_nid,
                         const std::uint8_t* digest, std::size_t digest_len) {
    if (!pkcs1_check_digest(hash_nid, digest_len)) return 0;
    if (hash_nid == NID_MD5_SHA1) {
        *out = const_cast<std::uint8_t*>(digest);
        *out_len = digest_len;
        *is_alloced = 0;
        return 1;
    }
    const pkcs1_prefix* row = pkcs1_prefix_for(hash_nid);
    const std::size_t total = row->prefix_len + digest_len;
    // Catches the sum wrapping around size_t.
    if (total < digest_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::TOO_LONG);
        return 0;
    }
    auto* message = static_cast<std::uint8_t*>(OPENSSL_malloc(total));
    if (message == nullptr) return 0;
    std::memcpy(message, row->prefix, row->prefix_len);
    std::memcpy(message + row->prefix_len, digest, digest_len);
    *out = message;
    *out_len = total;
    *is_alloced = 1;
    return 1;
}

// ms_bits is the bit count of the top byte of the encoded message. For a 2048-bit modulus, 2047 &
// 7 = 7, so the top bit of em[0] is cleared. For a 2049-bit modulus it is 0, so a leading zero
// byte is written and em_len shrinks by one.
int RSA_padding_add_PKCS1_PSS_mgf1(const RSA* key, std::uint8_t* em, const std::uint8_t* m_hash, const EVP_MD* md,
                                   const EVP_MD* mgf1_md, int salt_len) {
    if (mgf1_md == nullptr) mgf1_md = md;
    const std::size_t h_len = EVP_MD_size(md);
    if (BN_is_zero(key->n)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::EMPTY_PUBLIC_KEY);
        return 0;
    }
    const unsigned ms_bits = (BN_num_bits(key->n) - 1) & 7;
    std::size_t em_len = RSA_size(key);
    if (ms_bits == 0) {
        QEL_LC_ASSERT(em_len >= 1);
        *em++ = 0;
        em_len--;
    }
    if (em_len < h_len + 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    // DIGEST uses the hash length and AUTO fills all the room left. Other values below AUTO are
    // refused, and any remaining value is taken as a byte count.
    std::size_t s_len = 0;
    if (salt_len == RSA_PSS_SALTLEN_DIGEST) {
        s_len = h_len;
    } else if (salt_len == RSA_PSS_SALTLEN_AUTO) {
        s_len = em_len - h_len - 2;
    } else if (salt_len < RSA_PSS_SALTLEN_AUTO) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::SLEN_CHECK_FAILED);
        return 0;
    } else {
        s_len = static_cast<std::size_t>(salt_len);
    }
    // With em_len 256 and h_len 32, at most 222 salt bytes fit, which is exactly what AUTO picks.
    if (s_len > em_len - h_len - 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    std::uint8_t* salt = nullptr;
    if (s_len != 0) {
        salt = static_cast<std::uint8_t*>(OPENSSL_malloc(s_len));
        if (salt == nullptr) return 0;
        rand_bytes(salt, s_len);
    }
    // Layout is maskedDB (mask_len bytes) || H || BC. H is written first, then MGF1(H) is written
    // straight into the DB area. XORing 01 and the salt into that mask in place yields maskedDB,
    // because the leading PS bytes are zero.
    const std::size_t mask_len = em_len - h_len - 1;
    std::uint8_t* h = em + mask_len;
    int ok = hash_pieces(h, md, PSS_ZEROES, sizeof(PSS_ZEROES), m_hash, h_len, salt, s_len) &&
             mgf1_generate(em, mask_len, h, h_len, mgf1_md);
    if (ok) {
        // p starts at mask_len − s_len − 1, the byte just before the salt.
        std::uint8_t* p = em + (em_len - s_len - h_len - 2);
        *p++ ^= 0x01;
        for (std::size_t i = 0; i < s_len; i++) *p++ ^= salt[i];
        // Clears the bits of the top byte that lie above the modulus width.
        if (ms_bits != 0) em[0] &= static_cast<std::uint8_t>(0xff >> (8 - ms_bits));
        em[em_len - 1] = 0xbc;
    }
    OPENSSL_free(salt);
    return ok;
}

int pss_verify_encoding(const RSA* key, const std::uint8_t* m_hash, const EVP_MD* md, const EVP_MD* mgf1_md,
                        const std::uint8_t* em, int salt_len) {
    if (mgf1_md == nullptr) mgf1_md = md;
    const std::size_t h_len = EVP_MD_size(md);
    // Signatures are public: the checks may stop early.
    std::size_t s_len = 0;
    bool any_salt = false;
    if (salt_len == RSA_PSS_SALTLEN_DIGEST) {
        s_len = h_len;
    } else if (salt_len == RSA_PSS_SALTLEN_AUTO) {
        any_salt = true;
    } else if (salt_len < RSA_PSS_SALTLEN_AUTO) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::SLEN_CHECK_FAILED);
        return 0;
    } else {
        s_len = static_cast<std::size_t>(salt_len);
    }
    const unsigned ms_bits = (BN_num_bits(key->n) - 1) & 7;
    std::size_t em_len = RSA_size(key);
    // Bits of em[0] at and above ms_bits must be zero. With ms_bits 0 this means the whole byte,
    // which is then skipped.
    if (em[0] & (0xff << ms_bits)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::FIRST_OCTET_INVALID);
        return 0;
    }
    if (ms_bits == 0) {
        em++;
        em_len--;
    }
    // With an explicit salt length, the block must have room for H, the salt and two more bytes.
    if (em_len < h_len + 2 || (!any_salt && em_len < h_len + s_len + 2)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE);
        return 0;
    }
    if (em[em_len - 1] != 0xbc) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::LAST_OCTET_INVALID);
        return 0;
    }
    const std::size_t mask_len = em_len - h_len - 1;
    const std::uint8_t* h = em + mask_len;
    auto* db = static_cast<std::uint8_t*>(OPENSSL_malloc(mask_len));
    if (db == nullptr) return 0;
    int ok = 0;
    std::uint8_t h_prime[EVP_MAX_MD_SIZE];
    std::size_t i = 0;
    if (!mgf1_generate(db, mask_len, h, h_len, mgf1_md)) goto out;
    for (std::size_t j = 0; j < mask_len; j++) db[j] ^= em[j];
    if (ms_bits != 0) db[0] &= static_cast<std::uint8_t>(0xff >> (8 - ms_bits));
    while (db[i] == 0 && i < mask_len - 1) i++;
    if (db[i++] != 0x01) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::SLEN_RECOVERY_FAILED);
        goto out;
    }
    // The salt is everything after the separator, so its length is mask_len − i.
    if (!any_salt && mask_len - i != s_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::SLEN_CHECK_FAILED);
        goto out;
    }
    // Recomputes H over the zeros, the message hash and the recovered salt, then compares it with
    // the H carried in the encoding.
    if (!hash_pieces(h_prime, md, PSS_ZEROES, sizeof(PSS_ZEROES), m_hash, h_len, db + i, mask_len - i)) goto out;
    if (std::memcmp(h_prime, h, h_len) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_SIGNATURE);
        goto out;
    }
    ok = 1;
out:
    OPENSSL_free(db);
    return ok;
}

// Layout is 00 || maskedSeed (h_len) || maskedDB, with DB = Hash(label) || zeros || 01 || from.
// For to_len 256 with a 32-byte hash, db_len is 223 and from_len may be up to 190.
int oaep_encode(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len,
                const std::uint8_t* label, std::size_t label_len, const EVP_MD* md, const EVP_MD* mgf1_md) {
    if (md == nullptr) md = evp_sha1();
    if (mgf1_md == nullptr) mgf1_md = md;
    const std::size_t h_len = EVP_MD_size(md);
    if (to_len < 2 * h_len + 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::KEY_SIZE_TOO_SMALL);
        return 0;
    }
    if (from_len > to_len - 2 * h_len - 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    to[0] = 0;
    std::uint8_t* seed = to + 1;
    std::uint8_t* db = to + h_len + 1;
    const std::size_t db_len = to_len - h_len - 1;
    if (!hash_pieces(db, md, label, label_len, nullptr, 0, nullptr, 0)) return 0;
    std::memset(db + h_len, 0, db_len - from_len - h_len - 1);
    db[db_len - from_len - 1] = 0x01;
    if (from_len != 0) std::memcpy(db + db_len - from_len, from, from_len);
    // DB is masked with MGF1(seed) first, and the seed is then masked with MGF1 of the
    // already-masked DB. This order is the reverse of what the decoder undoes.
    rand_bytes(seed, h_len);
    auto* mask = static_cast<std::uint8_t*>(OPENSSL_malloc(db_len));
    if (mask == nullptr) return 0;
    int ok = 0;
    if (mgf1_generate(mask, db_len, seed, h_len, mgf1_md)) {
        for (std::size_t i = 0; i < db_len; i++) db[i] ^= mask[i];
        if (mgf1_generate(mask, h_len, db, db_len, mgf1_md)) {
            for (std::size_t i = 0; i < h_len; i++) seed[i] ^= mask[i];
            ok = 1;
        }
    }
    OPENSSL_free(mask);
    return ok;
}

// Undoes the encoder in reverse. The seed is recovered from MGF1 of the masked DB, and only then
// can DB itself be unmasked.
int oaep_decode(std::uint8_t* out, std::size_t* out_len, std::size_t max_out, const std::uint8_t* from,
                std::size_t from_len, const std::uint8_t* label, std::size_t label_len, const EVP_MD* md,
                const EVP_MD* mgf1_md) {
    if (md == nullptr) md = evp_sha1();
    if (mgf1_md == nullptr) mgf1_md = md;
    const std::size_t h_len = EVP_MD_size(md);
    // The input's length is public; everything derived from its bytes is not.
    if (from_len < 2 * h_len + 2) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OAEP_DECODING_ERROR);
        return 0;
    }
    const std::size_t db_len = from_len - h_len - 1;
    auto* db = static_cast<std::uint8_t*>(OPENSSL_malloc(db_len));
    if (db == nullptr) return 0;
    int ok = 0;
    std::uint8_t seed[EVP_MAX_MD_SIZE];
    std::uint8_t label_hash[EVP_MAX_MD_SIZE];
    const std::uint8_t* masked_seed = from + 1;
    const std::uint8_t* masked_db = from + 1 + h_len;
    if (!mgf1_generate(seed, h_len, masked_db, db_len, mgf1_md)) goto out;
    for (std::size_t i = 0; i < h_len; i++) seed[i] ^= masked_seed[i];
    if (!mgf1_generate(db, db_len, seed, h_len, mgf1_md)) goto out;
    for (std::size_t i = 0; i < db_len; i++) db[i] ^= masked_db[i];
    if (!hash_pieces(label_hash, md, label, label_len, nullptr, 0, nullptr, 0)) goto out;
    {
        // bad gathers every failure into one mask: a wrong label hash, a non-zero first byte, a
        // non-zero byte before the 01 separator, and a missing separator. All of them produce the
        // same error.
        std::size_t bad = ~ct_is_zero(static_cast<std::size_t>(mem_ct_compare(db, label_hash, h_len)));
        bad |= ~ct_is_zero(from[0]);
        std::size_t looking = ~std::size_t{0}, one_index = 0;
        for (std::size_t i = h_len; i < db_len; i++) {
            const std::size_t is_one = ct_eq(db[i], 1);
            const std::size_t is_zero = ct_eq(db[i], 0);
            one_index = ct_select(looking & is_one, i, one_index);
            looking &= ~is_one;
            // Before the first 01 only zero bytes are allowed; after it, bytes are message and are
            // not checked.
            bad |= looking & ~is_zero;
        }
        bad |= looking;
        if (constant_time_declassify_w(bad)) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OAEP_DECODING_ERROR);
            goto out;
        }
        // Only after the verdict are the separator position and the message length made public.
        const std::size_t msg_index = constant_time_declassify_w(one_index) + 1;
        const std::size_t msg_len = db_len - msg_index;
        if (msg_len > max_out) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE);
            goto out;
        }
        if (msg_len != 0) std::memcpy(out, db + msg_index, msg_len);
        *out_len = msg_len;
        ok = 1;
    }
out:
    // The recovered seed and DB are wiped before freeing, whether the decode succeeded or failed.
    mem_cleanse(seed, sizeof(seed));
    mem_cleanse(db, db_len);
    OPENSSL_free(db);
    return ok;
}

}  // namespace qel::lc
