// The RSA entry points that combine padding with the raw operations: PKCS #1 v1.5 and PSS
// signatures, raw signing, and encryption and decryption with type-2, OAEP or no padding.

#include <climits>
#include <cstring>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr int NID_MD5_SHA1 = 114;

/** A k-byte block freed with wiping. */
struct block {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    explicit block(std::size_t n) : data(static_cast<std::uint8_t*>(OPENSSL_malloc(n))), len(n) {}
    ~block() {
        if (data != nullptr) mem_cleanse(data, len);
        OPENSSL_free(data);
    }
    block(const block&) = delete;
    block& operator=(const block&) = delete;
};

}  // namespace

int rsa_private_encrypt_impl(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out,
                             const std::uint8_t* in, std::size_t in_len, int padding) {
    // k is the modulus length in bytes (256 for a 2048-bit key), and every output here is exactly
    // k bytes, so a smaller max_out is refused before any work.
    const std::size_t k = RSA_size(key);
    if (max_out < k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // The padded block is secret input to the private operation, so it lives in a block that is
    // wiped when it goes out of scope on every return path.
    block buf(k);
    if (buf.data == nullptr) return 0;
    int ok = 0;
    switch (padding) {
    case RSA_PKCS1_PADDING: ok = pkcs1_pad_type1(buf.data, k, in, in_len); break;
    case RSA_NO_PADDING: ok = pad_none(buf.data, k, in, in_len); break;
    default: QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNKNOWN_PADDING_TYPE); return 0;
    }
    // On any failure *out_len is left unchanged. Only a fully successful transform reports k
    // bytes.
    if (!ok || !rsa_run_private_transform(key, out, buf.data, k)) return 0;
    *out_len = k;
    return 1;
}

int rsa_private_encrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                        std::size_t in_len, int padding) {
    // A method hook replaces the whole operation. It gets neither max_out nor the length checks
    // below, so it must do its own bounds checks on out.
    if (key->method->private_encrypt_hook != nullptr) {
        return rsa_run_hook(key->method->private_encrypt_hook, key, out_len, out, in, in_len, padding);
    }
    return rsa_private_encrypt_impl(key, out_len, out, max_out, in, in_len, padding);
}

int rsa_sign_no_self_test(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* out,
                          unsigned* out_len, RSA* key) {
    if (key->method->sign_hook != nullptr) {
        // The digest length is checked against hash_nid before the hook sees it. The narrowing
        // cast to unsigned below relies on the asserted bound.
        if (!pkcs1_check_digest(hash_nid, digest_len)) return 0;
        QEL_LC_ASSERT(digest_len <= 64);
        return key->method->sign_hook(hash_nid, digest, static_cast<unsigned>(digest_len), out, out_len, key);
    }
    std::uint8_t* message = nullptr;
    std::size_t message_len = 0;
    int is_alloced = 0;
    // message either points at a newly allocated DigestInfo-style prefix plus digest or is
    // borrowed. is_alloced records which, so only an allocation is freed at the end.
    if (!RSA_add_pkcs1_prefix(&message, &message_len, &is_alloced, hash_nid, digest, digest_len)) return 0;
    const std::size_t k = RSA_size(key);
    std::size_t written = 0;
    int ok = 0;
    if (key->method->private_encrypt_hook != nullptr) {
        ok = rsa_run_hook(key->method->private_encrypt_hook, key, &written, out, message, message_len,
                          RSA_PKCS1_PADDING);
    } else {
        // k is passed as max_out, so out is treated as having room for a full k-byte signature.
        ok = rsa_private_encrypt_impl(key, &written, out, k, message, message_len, RSA_PKCS1_PADDING);
    }
    // *out_len is an unsigned, so a length above UINT_MAX is reported as an error rather than
    // truncated by the cast.
    if (ok && written > UINT_MAX) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::SIZE_OVERFLOW);
        ok = 0;
    }
    if (ok) *out_len = static_cast<unsigned>(written);
    if (is_alloced) OPENSSL_free(message);
    return ok;
}

int rsa_sign_pkcs1(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, std::uint8_t* out,
                   unsigned* out_len, RSA* key) {
    return rsa_sign_no_self_test(hash_nid, digest, digest_len, out, out_len, key);
}

int rsa_sign_pss(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* digest,
                 std::size_t digest_len, const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len) {
    // The digest must be exactly the hash's output size, for example 32 bytes for a 32-byte hash.
    // A truncated or padded digest is rejected before any padding is built.
    if (digest_len != EVP_MD_size(md)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_MESSAGE_LENGTH);
        return 0;
    }
    const std::size_t k = RSA_size(key);
    block em(k);
    if (em.data == nullptr) return 0;
    // The PSS encoding already fills all k bytes, so the private step runs with no padding. The &&
    // stops before signing if encoding fails.
    return RSA_padding_add_PKCS1_PSS_mgf1(key, em.data, digest, md, mgf1_md, salt_len) &&
           rsa_private_encrypt(key, out_len, out, max_out, em.data, k, RSA_NO_PADDING);
}

int rsa_verify_pkcs1(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig,
                     std::size_t sig_len, RSA* key) {
    // The public operation needs both n and e. A key lacking either is rejected before
    // rsa_public_decrypt is called.
    if (key->n == nullptr || key->e == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    if (hash_nid == NID_MD5_SHA1 && digest_len != 36) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_MESSAGE_LENGTH);
        return 0;
    }
    const std::size_t k = RSA_size(key);
    block opened(k);
    if (opened.data == nullptr) return 0;
    std::size_t opened_len = 0;
    // The signature is opened with the public key and the type-1 padding is stripped. opened_len
    // is the number of recovered bytes, at most k.
    if (!rsa_public_decrypt(key, &opened_len, opened.data, k, sig, sig_len, RSA_PKCS1_PADDING)) return 0;
    std::uint8_t* expected = nullptr;
    std::size_t expected_len = 0;
    int is_alloced = 0;
    if (!RSA_add_pkcs1_prefix(&expected, &expected_len, &is_alloced, hash_nid, digest, digest_len)) return 0;
    int ok = 0;
    // A length mismatch and a content mismatch are reported with different reasons. Both make the
    // function return 0.
    if (expected_len != opened_len) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_SIGNATURE);
    } else if (std::memcmp(expected, opened.data, expected_len) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::MISMATCHED_SIGNATURE);
    } else {
        ok = 1;
    }
    if (is_alloced) OPENSSL_free(expected);
    return ok;
}

int rsa_verify_pkcs1_entry(int hash_nid, const std::uint8_t* digest, std::size_t digest_len, const std::uint8_t* sig,
                           std::size_t sig_len, RSA* key) {
    return rsa_verify_pkcs1(hash_nid, digest, digest_len, sig, sig_len, key);
}

int rsa_verify_pss(RSA* key, const std::uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                   const EVP_MD* mgf1_md, int salt_len, const std::uint8_t* sig, std::size_t sig_len) {
    // Unlike the PKCS #1 path, only n is checked here, and the digest length is tied to md.
    if (digest_len != EVP_MD_size(md)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INVALID_MESSAGE_LENGTH);
        return 0;
    }
    if (key->n == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    const std::size_t k = RSA_size(key);
    block em(k);
    if (em.data == nullptr) return 0;
    std::size_t em_len = 0;
    // No padding is removed, so the whole encoded message comes back for pss_verify_encoding to
    // parse.
    if (!rsa_public_decrypt(key, &em_len, em.data, k, sig, sig_len, RSA_NO_PADDING)) return 0;
    // pss_verify_encoding reads em as a k-byte buffer, so any other length is refused instead of
    // letting it read bytes that were never written.
    if (em_len != k) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        return 0;
    }
    return pss_verify_encoding(key, digest, md, mgf1_md, em.data, salt_len);
}

int rsa_public_encrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                       std::size_t in_len, int padding) {
    // The hook is tried before n and e are checked, so a hook-backed key may work without them.
    if (key->method->public_encrypt_hook != nullptr) {
        return rsa_run_hook(key->method->public_encrypt_hook, key, out_len, out, in, in_len, padding);
    }
    if (key->n == nullptr || key->e == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    // The public part is validated before padding, so a bad key fails before any randomized
    // padding is generated.
    if (!rsa_check_public_part(key)) return 0;
    const std::size_t k = RSA_size(key);
    if (max_out < k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    block buf(k);
    if (buf.data == nullptr) return 0;
    int ok = 0;
    switch (padding) {
    case RSA_NO_PADDING: ok = pad_none(buf.data, k, in, in_len); break;
    // OAEP here passes no label and null digest arguments, leaving digest selection to
    // oaep_encode.
    case RSA_PKCS1_OAEP_PADDING: ok = oaep_encode(buf.data, k, in, in_len, nullptr, 0, nullptr, nullptr); break;
    case RSA_PKCS1_PADDING: ok = pkcs1_pad_type2(buf.data, k, in, in_len); break;
    default: QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNKNOWN_PADDING_TYPE); return 0;
    }
    // The padded k-byte block is raised to e modulo n, and the result is written at full length k.
    if (!ok || !rsa_public_exp(key, out, buf.data, k)) return 0;
    *out_len = k;
    return 1;
}

int rsa_private_decrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                        std::size_t in_len, int padding) {
    if (key->method->private_decrypt_hook != nullptr) {
        return rsa_run_hook(key->method->private_decrypt_hook, key, out_len, out, in, in_len, padding);
    }
    const std::size_t k = RSA_size(key);
    if (max_out < k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // The ciphertext must be exactly k bytes. For a 2048-bit key a 255-byte input is refused
    // rather than left-padded.
    if (in_len != k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
        return 0;
    }
    // The padding mode is checked before the costly private transform, so an unknown mode does no
    // secret work.
    if (padding != RSA_NO_PADDING && padding != RSA_PKCS1_OAEP_PADDING && padding != RSA_PKCS1_PADDING) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNKNOWN_PADDING_TYPE);
        return 0;
    }
    // With no padding, out already has room for k bytes (max_out >= k), so the transform writes
    // straight into it.
    if (padding == RSA_NO_PADDING) {
        if (!rsa_run_private_transform(key, out, in, k)) return 0;
        *out_len = k;
        return 1;
    }
    // For padded modes the raw result goes into a wiped temporary, and only the unpadded message
    // reaches out, bounded by max_out.
    block buf(k);
    if (buf.data == nullptr || !rsa_run_private_transform(key, buf.data, in, k)) return 0;
    const int ok = padding == RSA_PKCS1_OAEP_PADDING
                       ? oaep_decode(out, out_len, max_out, buf.data, k, nullptr, 0, nullptr, nullptr)
                       : pkcs1_unpad_type2(out, out_len, max_out, buf.data, k);
    // OAEP and type-2 failures share one reason code, so the error does not say which check in the
    // unpadding failed.
    if (!ok) QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PADDING_CHECK_FAILED);
    return ok;
}

}  // namespace qel::lc
