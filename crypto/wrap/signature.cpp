/*
 * Implements RSA, ECDSA and Ed25519 signing and verification over the library's key objects.
 * Key-pair constructors parse PKCS#8 or algorithm-specific DER, check type, size or curve, and
 * store the key with its encoded public key through SignatureAccess. Signing and whole-message
 * verification run through a one-shot digest context with optional PSS controls, while digest
 * verification feeds a precomputed digest to a key-operation context. Verification parses the
 * public key on every call and requires it to fit the requested size range or curve.
 */
#include "qel_lc/wrap/signature.h"

#include <algorithm>
#include <memory>

#include "crypto/bytestring/bytestring.h"
#include "crypto/ec_extra/ec_asn1.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/mem/mem.h"
#include "crypto/wrap/pkey_internal.h"
#include "qel_lc/rsa.h"

namespace qel::lc::wrap {

// The entries differ only in digest and in the boolean that the PSS-named ones set; rsa_verify
// reads the digest, the PSS flag and the bounds that within() checks.
const RsaParameters RSA_PKCS1_2048_8192_SHA256 = {&SHA256, false, 2048, 8192, false, "RSA_PKCS1_2048_8192_SHA256"};
const RsaParameters RSA_PKCS1_2048_8192_SHA384 = {&SHA384, false, 2048, 8192, false, "RSA_PKCS1_2048_8192_SHA384"};
const RsaParameters RSA_PKCS1_2048_8192_SHA512 = {&SHA512, false, 2048, 8192, false, "RSA_PKCS1_2048_8192_SHA512"};
const RsaParameters RSA_PSS_2048_8192_SHA256 = {&SHA256, true, 2048, 8192, false, "RSA_PSS_2048_8192_SHA256"};
const RsaParameters RSA_PSS_2048_8192_SHA384 = {&SHA384, true, 2048, 8192, false, "RSA_PSS_2048_8192_SHA384"};
const RsaParameters RSA_PSS_2048_8192_SHA512 = {&SHA512, true, 2048, 8192, false, "RSA_PSS_2048_8192_SHA512"};

const RsaEncoding RSA_PSS_SHA256 = {&SHA256, true, "RSA_PSS_SHA256"};
const RsaEncoding RSA_PSS_SHA384 = {&SHA384, true, "RSA_PSS_SHA384"};
const RsaEncoding RSA_PSS_SHA512 = {&SHA512, true, "RSA_PSS_SHA512"};
const RsaEncoding RSA_PKCS1_SHA256 = {&SHA256, false, "RSA_PKCS1_SHA256"};
const RsaEncoding RSA_PKCS1_SHA384 = {&SHA384, false, "RSA_PKCS1_SHA384"};
const RsaEncoding RSA_PKCS1_SHA512 = {&SHA512, false, "RSA_PKCS1_SHA512"};

const EcdsaAlgorithm ECDSA_P256_SHA256_ASN1 = {0, 415, &SHA256, "ECDSA_P256_SHA256_ASN1"};
const EcdsaAlgorithm ECDSA_P256_SHA384_ASN1 = {0, 415, &SHA384, "ECDSA_P256_SHA384_ASN1"};
const EcdsaAlgorithm ECDSA_P256_SHA512_ASN1 = {0, 415, &SHA512, "ECDSA_P256_SHA512_ASN1"};
const EcdsaAlgorithm ECDSA_P384_SHA256_ASN1 = {1, 715, &SHA256, "ECDSA_P384_SHA256_ASN1"};
const EcdsaAlgorithm ECDSA_P384_SHA384_ASN1 = {1, 715, &SHA384, "ECDSA_P384_SHA384_ASN1"};
const EcdsaAlgorithm ECDSA_P384_SHA512_ASN1 = {1, 715, &SHA512, "ECDSA_P384_SHA512_ASN1"};
const EcdsaAlgorithm ECDSA_P521_SHA256_ASN1 = {2, 716, &SHA256, "ECDSA_P521_SHA256_ASN1"};
const EcdsaAlgorithm ECDSA_P521_SHA384_ASN1 = {2, 716, &SHA384, "ECDSA_P521_SHA384_ASN1"};
const EcdsaAlgorithm ECDSA_P521_SHA512_ASN1 = {2, 716, &SHA512, "ECDSA_P521_SHA512_ASN1"};

/** Builds the wrapper's key-pair and signature values. */
class SignatureAccess final {
public:
    static RsaKeyPair rsa(KeyObject key, std::vector<std::uint8_t> public_key) {
        RsaKeyPair out;
        out.m_key = std::move(key);
        out.m_public_key = std::move(public_key);
        return out;
    }
    static EcdsaKeyPair ecdsa(const EcdsaAlgorithm& algorithm, KeyObject key, std::vector<std::uint8_t> public_key) {
        EcdsaKeyPair out;
        out.m_algorithm = &algorithm;
        out.m_key = std::move(key);
        out.m_public_key = std::move(public_key);
        return out;
    }
    static Ed25519KeyPair ed25519(KeyObject key, const std::array<std::uint8_t, 32>& public_key) {
        Ed25519KeyPair out;
        out.m_key = std::move(key);
        out.m_public_key = public_key;
        return out;
    }
    // The bytes must fit the fixed buffer; ecdsa_sign checks them against SIGNATURE_MAX_LEN before
    // calling.
    static Signature signature(std::span<const std::uint8_t> bytes) {
        Signature out;
        std::copy(bytes.begin(), bytes.end(), out.m_bytes.begin());
        out.m_len = bytes.size();
        return out;
    }
};

namespace {

using R = KeyRejectionReason;

tl::unexpected<KeyRejection> reject(R reason) { return tl::make_unexpected(KeyRejection(reason)); }
tl::unexpected<Unspecified> failed() { return tl::make_unexpected(Unspecified{}); }

/** A library digest context, cleaned up however the operation ends. */
class MdContext final {
public:
    // Zeroed so the destructor's cleanup is valid even when no init call ever ran on it.
    MdContext() noexcept { evp_md_ctx_zero(&m_ctx); }
    // Copying is deleted because two copies would both clean up the same library context.
    MdContext(const MdContext&) = delete;
    MdContext& operator=(const MdContext&) = delete;
    ~MdContext() { EVP_MD_CTX_cleanup(&m_ctx); }
    EVP_MD_CTX* get() noexcept { return &m_ctx; }

private:
    EVP_MD_CTX m_ctx;
};

/** The private key of a PKCS#8 structure that fills `der`; NULL when it is not one. */
KeyObject parse_pkcs8(std::span<const std::uint8_t> der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    KeyObject key(evp_parse_private_key_der(&cbs));
    // Trailing bytes after the structure reject the input, and the parsed key is freed as the
    // empty object is returned.
    if (cbs_remaining_len(&cbs) != 0) return {};
    return key;
}

bool is_rsa_type(int type) { return type == evp_pkey_type::RSA || type == evp_pkey_type::RSA_PSS; }

const RSA* rsa_of(const EVP_PKEY* key) {
    // Reads the key's data directly, which is done only for the two RSA type ids; any other type
    // gives null.
    return is_rsa_type(evp_pkey_id(key)) ? static_cast<const RSA*>(key->key_data) : nullptr;
}

/** Wraps an RSA key in a key object; the key object owns it on success, the caller's is freed otherwise. */
KeyObject rsa_key_object(RSA* rsa) {
    KeyObject key(evp_pkey_new());
    // A failed evp_pkey_new also lands here, so rsa is freed on every failure.
    if (!key || evp_pkey_assign(key.get(), evp_pkey_type::RSA, rsa) != 1) {
        rsa_free(rsa);
        return {};
    }
    return key;
}

/** The checks both RSA key-pair constructors end with. */
tl::expected<RsaKeyPair, KeyRejection> finish_rsa_key_pair(KeyObject key) {
    // Only RSA and RSA-PSS type ids pass; the size bounds are inclusive, so 2048 and 8192 bits are
    // accepted while 2047 and 8193 are not.
    if (!is_rsa_type(evp_pkey_id(key.get()))) return reject(R::Unspecified);
    const int bits = evp_pkey_bits(key.get());
    if (bits < 2048) return reject(R::TooSmall);
    if (bits > 8192) return reject(R::TooLarge);
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    // The stored public key is the DER this call produces; the library's buffer is copied into a
    // vector and then freed.
    if (rsa_public_key_to_der_bytes(&der, &der_len, rsa_of(key.get())) != 1) return reject(R::Unspecified);
    std::vector<std::uint8_t> public_key(der, der + der_len);
    OPENSSL_free(der);
    return SignatureAccess::rsa(std::move(key), std::move(public_key));
}

/** PSS with MGF1 over the signature digest and a salt as long as that digest. */
bool set_pss(EVP_PKEY_CTX* pctx) {
    return evp_pkey_ctx_set_rsa_padding(pctx, 6) == 1 && evp_pkey_ctx_set_rsa_pss_saltlen(pctx, -1) == 1;
}

/** An RSA public key from a DER RSAPublicKey, or else from a SubjectPublicKeyInfo of an RSA type. */
KeyObject parse_rsa_public(std::span<const std::uint8_t> public_key) {
    // Raw RSAPublicKey DER is tried first, then SPKI for each RSA type id; the first that parses
    // wins, and its size is judged later by within().
    if (RSA* rsa = rsa_public_key_from_der_bytes(public_key.data(), public_key.size())) return rsa_key_object(rsa);
    if (auto key = public_key_from_spki(public_key, evp_pkey_type::RSA)) return std::move(*key);
    if (auto key = public_key_from_spki(public_key, evp_pkey_type::RSA_PSS)) return std::move(*key);
    return {};
}

// With bounds 2048 and 8192, a 8192-bit key passes when max_exclusive is false and fails when it
// is true; the lower bound is always inclusive.
bool within(const RsaParameters& parameters, int bits) {
    if (bits < parameters.min_bits) return false;
    return parameters.max_exclusive ? bits < parameters.max_bits : bits <= parameters.max_bits;
}

/** Verifies a whole message; `pss` sets the PSS controls. */
tl::expected<void, Unspecified> verify_message(EVP_PKEY* key, const EVP_MD* md, bool pss,
                                               std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> signature) {
    MdContext ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is released with it; the PSS controls are set after init creates
    // pctx and before the one-shot call uses them.
    if (evp_digest_verify_init(ctx.get(), &pctx, md, nullptr, key) != 1 || (pss && !set_pss(pctx))) return failed();
    if (evp_digest_verify_oneshot(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        return failed();
    }
    return {};
}

/** Verifies a digest value of the expected algorithm. */
tl::expected<void, Unspecified> verify_digest(EVP_PKEY* key, const DigestAlgorithm& expected, bool rsa, bool pss,
                                              const Digest& digest, std::span<const std::uint8_t> signature) {
    // The digest's algorithm is compared by address, so it must be the very algorithm object the
    // parameters name.
    if (digest.algorithm != &expected) return failed();
    KeyContext pctx(evp_pkey_ctx_for_key(key, nullptr));
    if (!pctx || evp_pkey_verify_init(pctx.get()) != 1) return failed();
    // Only RSA names the digest on the context, because its padding has to encode which hash was
    // used; ECDSA signs the digest value as given.
    if (rsa && evp_pkey_ctx_set_signature_digest(pctx.get(), digest_descriptor(expected)) != 1) return failed();
    if (pss && !set_pss(pctx.get())) return failed();
    const std::span<const std::uint8_t> value = digest.as_ref();
    if (evp_pkey_verify(pctx.get(), signature.data(), signature.size(), value.data(), value.size()) != 1) {
        return failed();
    }
    return {};
}

/** Signs a whole message: the library's largest size first, then the signature cut to its length. */
tl::expected<WipedBytes, Unspecified> sign_message(EVP_PKEY* key, const EVP_MD* md, bool pss,
                                                   std::span<const std::uint8_t> message) {
    MdContext ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    if (evp_digest_sign_init(ctx.get(), &pctx, md, nullptr, key) != 1 || (pss && !set_pss(pctx))) return failed();
    // sized_output first asks for the largest length, then signs into a buffer of that size and
    // truncates to the length written, which for DER ECDSA signatures can be shorter.
    return sized_output([&](std::uint8_t* out, std::size_t* length) {
        return evp_digest_sign_oneshot(ctx.get(), out, length, message.data(), message.size());
    });
}

/** The curve check and public-point encoding both ECDSA key-pair constructors end with. */
tl::expected<EcdsaKeyPair, KeyRejection> finish_ecdsa_key_pair(const EcdsaAlgorithm& algorithm, KeyObject key) {
    const EC_KEY* ec = evp_pkey_get0_ec_key(key.get());
    if (ec == nullptr) return reject(R::UnexpectedError);
    const EC_GROUP* group = ec_key_get0_group(ec);
    // A missing group and a different curve both count as WrongAlgorithm.
    if (group == nullptr || ec_group_get_curve_name(group) != algorithm.curve_nid) return reject(R::WrongAlgorithm);
    auto public_key = ec_public_key_bytes(key.get());
    if (!public_key) return reject(R::UnexpectedError);
    // A second reference goes to the pair, and the reference in key is dropped on return, leaving
    // the pair as sole owner.
    KeyObject held = key.share();
    return SignatureAccess::ecdsa(algorithm, std::move(held), std::move(*public_key));
}

}  // namespace

tl::expected<RsaKeyPair, KeyRejection> rsa_key_pair_from_pkcs8(std::span<const std::uint8_t> der) {
    wrapper_init();
    KeyObject key = parse_pkcs8(der);
    // Only the plain RSA type id is accepted here, although finish_rsa_key_pair would also take
    // RSA-PSS.
    if (!key) return reject(R::InvalidEncoding);
    if (evp_pkey_id(key.get()) != evp_pkey_type::RSA) return reject(R::WrongAlgorithm);
    return finish_rsa_key_pair(std::move(key));
}

tl::expected<RsaKeyPair, KeyRejection> rsa_key_pair_from_der(std::span<const std::uint8_t> der) {
    wrapper_init();
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    // Malformed DER and trailing bytes both give UnexpectedError here rather than InvalidEncoding.
    RSA* rsa = rsa_parse_private_key(&cbs);
    if (rsa == nullptr) return reject(R::UnexpectedError);
    if (cbs_remaining_len(&cbs) != 0) {
        rsa_free(rsa);
        return reject(R::UnexpectedError);
    }
    KeyObject key = rsa_key_object(rsa);
    if (!key) return reject(R::UnexpectedError);
    return finish_rsa_key_pair(std::move(key));
}

std::size_t rsa_public_modulus_len(const RsaKeyPair& key) {
    // Aborts on an empty key object or one that is not RSA; RSA_size gives the modulus length in
    // bytes, 256 for a 2048-bit key.
    const RSA* rsa = rsa_of(key.key().checked());
    if (rsa == nullptr) fatal(fatal_text::NON_NULL_PKEY);
    return RSA_size(rsa);
}

tl::expected<void, Unspecified> rsa_sign(const RsaKeyPair& key, const RsaEncoding& encoding,
                                         std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
    wrapper_init();
    // The encoding, not the key, picks the digest and PSS or PKCS#1 padding, so one key pair can
    // sign with either.
    auto signature = sign_message(key.key().checked(), digest_descriptor(*encoding.digest), encoding.pss, message);
    if (!signature) return failed();
    // The caller's buffer must be exactly the signature's length, which for RSA is the modulus
    // length; any other size aborts.
    if (signature->bytes().size() != out.size()) fatal("RSA signature length differs from its output buffer");
    std::copy(signature->bytes().begin(), signature->bytes().end(), out.begin());
    return {};
}

tl::expected<void, Unspecified> rsa_verify(const RsaParameters& parameters, std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> signature) {
    wrapper_init();
    KeyObject key = parse_rsa_public(public_key);
    // A key that fails to parse or falls outside the parameters' bit range fails the same way a
    // bad signature does.
    if (!key || !within(parameters, evp_pkey_bits(key.get()))) return failed();
    return verify_message(key.get(), digest_descriptor(*parameters.digest), parameters.pss, message, signature);
}

tl::expected<void, Unspecified> rsa_verify_digest(const RsaParameters& parameters,
                                                  std::span<const std::uint8_t> public_key, const Digest& digest,
                                                  std::span<const std::uint8_t> signature) {
    wrapper_init();
    KeyObject key = parse_rsa_public(public_key);
    if (!key || !within(parameters, evp_pkey_bits(key.get()))) return failed();
    // Passing true for rsa makes verify_digest name the digest on the context.
    return verify_digest(key.get(), *parameters.digest, true, parameters.pss, digest, signature);
}

tl::expected<EcdsaKeyPair, KeyRejection> ecdsa_key_pair_from_pkcs8(const EcdsaAlgorithm& algorithm,
                                                                   std::span<const std::uint8_t> der) {
    wrapper_init();
    KeyObject key = parse_pkcs8(der);
    if (!key) return reject(R::InvalidEncoding);
    if (evp_pkey_id(key.get()) != evp_pkey_type::EC) return reject(R::WrongAlgorithm);
    return finish_ecdsa_key_pair(algorithm, std::move(key));
}

tl::expected<EcdsaKeyPair, KeyRejection> ecdsa_key_pair_from_private_key_der(const EcdsaAlgorithm& algorithm,
                                                                             std::span<const std::uint8_t> der) {
    wrapper_init();
    // PKCS#8 is tried first; an EC key found there goes straight to the shared checks, while
    // anything else, including a PKCS#8 key of another type, falls back to parsing an EC private
    // key on the algorithm's curve.
    KeyObject key = parse_pkcs8(der);
    if (key && evp_pkey_id(key.get()) == evp_pkey_type::EC) return finish_ecdsa_key_pair(algorithm, std::move(key));
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    EC_KEY* ec = ec_parse_private_key(&cbs, ec_group_for_nid(algorithm.curve_nid));
    // A parse failure or trailing bytes free ec, which may be null, and give UnexpectedError.
    if (ec == nullptr || cbs_remaining_len(&cbs) != 0) {
        ec_key_free(ec);
        return reject(R::UnexpectedError);
    }
    // The assignment frees any non-EC key the PKCS#8 attempt produced.
    key = KeyObject(evp_pkey_new());
    if (!key || evp_pkey_assign_ec_key(key.get(), ec) != 1) {
        ec_key_free(ec);
        return reject(R::UnexpectedError);
    }
    return finish_ecdsa_key_pair(algorithm, std::move(key));
}

tl::expected<Signature, Unspecified> ecdsa_sign(const EcdsaKeyPair& key, std::span<const std::uint8_t> message) {
    wrapper_init();
    auto signature = sign_message(key.key().checked(), digest_descriptor(*key.algorithm().digest), false, message);
    // The DER signature must fit the fixed Signature buffer; a longer one fails instead of being
    // copied.
    if (!signature || signature->bytes().size() > SIGNATURE_MAX_LEN) return failed();
    return SignatureAccess::signature(signature->bytes());
}

tl::expected<void, Unspecified> ecdsa_verify(const EcdsaAlgorithm& algorithm, std::span<const std::uint8_t> public_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> signature) {
    wrapper_init();
    // The public key may be an SPKI or an encoded point; either way it must lie on the algorithm's
    // curve and pass the key check.
    auto key = parse_ec_public_key(algorithm.curve_nid, public_key);
    if (!key) return failed();
    return verify_message(key->get(), digest_descriptor(*algorithm.digest), false, message, signature);
}

tl::expected<void, Unspecified> ecdsa_verify_digest(const EcdsaAlgorithm& algorithm,
                                                    std::span<const std::uint8_t> public_key, const Digest& digest,
                                                    std::span<const std::uint8_t> signature) {
    wrapper_init();
    auto key = parse_ec_public_key(algorithm.curve_nid, public_key);
    if (!key) return failed();
    return verify_digest(key->get(), *algorithm.digest, false, false, digest, signature);
}

tl::expected<Ed25519KeyPair, KeyRejection> ed25519_key_pair_from_pkcs8(std::span<const std::uint8_t> der) {
    wrapper_init();
    KeyObject key = parse_pkcs8(der);
    if (!key) return reject(R::InvalidEncoding);
    if (evp_pkey_id(key.get()) != evp_pkey_type::ED25519) return reject(R::WrongAlgorithm);
    // The key must report between 253 and 256 bits, and its raw public key must then come back as
    // exactly 32 bytes.
    const int bits = evp_pkey_bits(key.get());
    if (bits < 253) return reject(R::TooSmall);
    if (bits > 256) return reject(R::TooLarge);
    std::array<std::uint8_t, 32> public_key{};
    std::size_t length = public_key.size();
    if (evp_pkey_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
        return reject(R::Unspecified);
    }
    return SignatureAccess::ed25519(std::move(key), public_key);
}

tl::expected<std::array<std::uint8_t, 64>, Unspecified> ed25519_key_pair_sign(const Ed25519KeyPair& key,
                                                                              std::span<const std::uint8_t> message) {
    wrapper_init();
    // Ed25519 takes no separate digest, so none is passed, and the signature must be exactly 64
    // bytes.
    auto signature = sign_message(key.key().checked(), nullptr, false, message);
    if (!signature || signature->bytes().size() != 64) return failed();
    std::array<std::uint8_t, 64> out{};
    std::copy(signature->bytes().begin(), signature->bytes().end(), out.begin());
    return out;
}

tl::expected<void, Unspecified> ed25519_public_key_verify(std::span<const std::uint8_t> public_key,
                                                          std::span<const std::uint8_t> message,
                                                          std::span<const std::uint8_t> signature) {
    wrapper_init();
    KeyObject key;
    // A 32-byte input is always read as a raw key and never tried as SPKI; any other length must
    // be an Ed25519 SPKI.
    if (public_key.size() == 32) {
        key = KeyObject(
            evp_pkey_new_raw_public_key(evp_pkey_type::ED25519, nullptr, public_key.data(), public_key.size()));
    } else if (auto spki = public_key_from_spki(public_key, evp_pkey_type::ED25519)) {
        key = std::move(*spki);
    }
    if (!key) return failed();
    // As in signing, Ed25519 verification passes no digest.
    return verify_message(key.get(), nullptr, false, message, signature);
}

}  // namespace qel::lc::wrap
