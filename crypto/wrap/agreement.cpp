/*
 * Key agreement (ECDH on three NIST curves and X25519) and ML-KEM-768 encapsulation, built over
 * the library's EVP_PKEY contexts. A private key is generated first; its public bytes are encoded
 * out of it; a received peer key is parsed into a PeerPublicKey that keeps the exact bytes
 * received; and the two keys are then combined into a wiped shared secret. The KEM side generates
 * a decapsulation key, encapsulates against raw encapsulation-key bytes, and decapsulates a
 * ciphertext. Every entry point that calls into the library first calls wrapper_init;
 * kem_encapsulate does so only after its length check.
 */
#include "qel_lc/wrap/agreement.h"

#include <algorithm>

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/wrap/pkey_internal.h"

namespace qel::lc::wrap {

// The third field is the curve nid that agreement_algorithm_for_nid maps back to these constants.
// The fourth is the public key length; for the EC curves that is one form byte plus two
// coordinates, so P-256 gives 1+32+32=65. X25519's curve nid 0 is never used, because the curve
// setup step is skipped for it.
const AgreementAlgorithm ECDH_P256 = {0, evp_pkey_type::EC, 415, 65, "ECDH_P256"};
const AgreementAlgorithm ECDH_P384 = {1, evp_pkey_type::EC, 715, 97, "ECDH_P384"};
const AgreementAlgorithm ECDH_P521 = {2, evp_pkey_type::EC, 716, 133, "ECDH_P521"};
const AgreementAlgorithm X25519 = {3, evp_pkey_type::X25519, 0, 32, "X25519"};

// The KEM functions size their buffers from this constant's encapsulation-key, ciphertext and
// shared-secret lengths.
const KemAlgorithm ML_KEM_768 = {2400, 1184, 1088, 32, 1, "MLKEM768"};

// X25519 is matched by its key type value rather than by a curve nid; any unlisted value is fatal,
// so the function never returns for it.
const AgreementAlgorithm& agreement_algorithm_for_nid(int nid) {
    switch (nid) {
    case 415: return ECDH_P256;
    case 715: return ECDH_P384;
    case 716: return ECDH_P521;
    case evp_pkey_type::X25519: return X25519;
    default: fatal(fatal_text::UNREACHABLE_AGREEMENT, nid);
    }
}

namespace {

// X25519 is told apart by key type alone, which is why its curve nid is irrelevant.
bool is_x25519(const AgreementAlgorithm& algorithm) { return algorithm.key_type == evp_pkey_type::X25519; }

KeyRejection rejection(KeyRejectionReason reason) { return KeyRejection(reason); }

// Only the first byte of the encoding is classified, to label the form; the point itself is
// validated by parse_ec_public_key.
PeerKeyForm point_form(std::uint8_t first) {
    switch (first) {
    case 0x04: return PeerKeyForm::Uncompressed;
    case 0x02:
    case 0x03: return PeerKeyForm::Compressed;
    case 0x06:
    case 0x07: return PeerKeyForm::Hybrid;
    default: return PeerKeyForm::Unknown;
    }
}

}  // namespace

// The EC curve must be set on the context after keygen_init and before keygen. The generated key
// is handed straight to a KeyObject for ownership.
tl::expected<AgreementPrivateKey, Unspecified> agreement_private_key_generate(const AgreementAlgorithm& algorithm) {
    wrapper_init();
    KeyContext ctx(evp_pkey_ctx_new_id(algorithm.key_type, nullptr));
    if (!ctx || evp_pkey_keygen_init(ctx.get()) != 1) return tl::make_unexpected(Unspecified{});
    if (!is_x25519(algorithm) && evp_pkey_ctx_set_ec_paramgen_curve_nid(ctx.get(), algorithm.curve_nid) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    EVP_PKEY* generated = nullptr;
    if (evp_pkey_keygen(ctx.get(), &generated) != 1) return tl::make_unexpected(Unspecified{});
    return AgreementPrivateKey(algorithm, KeyObject(generated));
}

tl::expected<AgreementPublicKey, Unspecified> agreement_public_key(const AgreementPrivateKey& key) {
    wrapper_init();
    const AgreementAlgorithm& algorithm = key.algorithm();
    EVP_PKEY* pkey = key.key().checked();
    // The length starts at the array's capacity, so the raw getter knows how much room it has and
    // then overwrites the value with the actual size.
    std::array<std::uint8_t, AGREEMENT_PUBLIC_KEY_MAX_LEN> encoded{};
    std::size_t length = encoded.size();
    if (is_x25519(algorithm)) {
        if (evp_pkey_get_raw_public_key(pkey, encoded.data(), &length) != 1) return tl::make_unexpected(Unspecified{});
    } else {
        auto point = ec_public_key_bytes(pkey);
        if (!point || point->size() > encoded.size()) return tl::make_unexpected(Unspecified{});
        std::copy(point->begin(), point->end(), encoded.begin());
        length = point->size();
    }
    // The public key shares the private key's key object rather than holding a separate one; m_len
    // marks how much of the fixed-size array is valid.
    AgreementPublicKey out(algorithm, key.key().share());
    out.m_bytes = encoded;
    out.m_len = length;
    return out;
}

// The received bytes are copied up front so that bytes() returns exactly what was sent, whichever
// form was accepted. For X25519, an SPKI is tried first, and then a raw key, which must be exactly
// 32 bytes. EC failures pass on the rejection reason from parse_ec_public_key.
tl::expected<PeerPublicKey, KeyRejection> agreement_parse_peer_key(const AgreementAlgorithm& algorithm,
                                                                   std::span<const std::uint8_t> received) {
    wrapper_init();
    std::vector<std::uint8_t> copy(received.begin(), received.end());
    if (is_x25519(algorithm)) {
        if (auto spki = public_key_from_spki(received, evp_pkey_type::X25519)) {
            return PeerPublicKey(algorithm, std::move(*spki), std::move(copy), PeerKeyForm::SubjectPublicKeyInfo);
        }
        if (received.size() != algorithm.public_key_len) {
            return tl::make_unexpected(rejection(KeyRejectionReason::InvalidEncoding));
        }
        KeyObject key(evp_pkey_new_raw_public_key(evp_pkey_type::X25519, nullptr, received.data(), received.size()));
        if (!key) return tl::make_unexpected(rejection(KeyRejectionReason::InvalidEncoding));
        return PeerPublicKey(algorithm, std::move(key), std::move(copy), PeerKeyForm::Raw);
    }
    bool was_spki = false;
    auto key = parse_ec_public_key(algorithm.curve_nid, received, &was_spki);
    if (!key) return tl::make_unexpected(key.error());
    const PeerKeyForm form = was_spki ? PeerKeyForm::SubjectPublicKeyInfo : point_form(received[0]);
    return PeerPublicKey(algorithm, std::move(*key), std::move(copy), form);
}

// The context comes from our private key and the peer key is set on it before deriving.
// sized_output fills and returns the secret through evp_pkey_derive.
tl::expected<WipedBytes, Unspecified> agreement_derive(const AgreementPrivateKey& key, const PeerPublicKey& peer) {
    wrapper_init();
    KeyContext ctx(evp_pkey_ctx_for_key(key.key().checked(), nullptr));
    if (!ctx || evp_pkey_derive_init(ctx.get()) != 1 ||
        evp_pkey_derive_set_peer(ctx.get(), peer.key().checked()) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    return sized_output(
        [&](std::uint8_t* out, std::size_t* length) { return evp_pkey_derive(ctx.get(), out, length); });
}

tl::expected<DecapsulationKey, Unspecified> kem_private_key_generate(const KemAlgorithm& algorithm) {
    wrapper_init();
    KeyContext ctx(evp_pkey_ctx_new_id(evp_pkey_type::KEM, nullptr));
    // The KEM parameter set has to be chosen on the context before keygen can produce a key.
    if (!ctx || evp_pkey_keygen_init(ctx.get()) != 1 || evp_pkey_ctx_kem_set_params(ctx.get(), algorithm.nid()) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    EVP_PKEY* generated = nullptr;
    if (evp_pkey_keygen(ctx.get(), &generated) != 1) return tl::make_unexpected(Unspecified{});
    return DecapsulationKey(algorithm, KeyObject(generated));
}

tl::expected<KemEncapsulation, Unspecified> kem_encapsulate(const KemAlgorithm& algorithm,
                                                            std::span<const std::uint8_t> encapsulation_key) {
    // The length is checked first, so a wrong-sized key is refused without touching the library.
    if (encapsulation_key.size() != algorithm.encapsulation_key_len) return tl::make_unexpected(Unspecified{});
    wrapper_init();
    KeyObject peer(
        evp_pkey_kem_new_raw_public_key(algorithm.nid(), encapsulation_key.data(), encapsulation_key.size()));
    if (!peer) return tl::make_unexpected(Unspecified{});
    KeyContext ctx(evp_pkey_ctx_for_key(peer.get(), nullptr));
    if (!ctx) return tl::make_unexpected(Unspecified{});
    // Both buffers are sized from the algorithm, then trimmed to the lengths the library reports
    // back.
    KemEncapsulation out{std::vector<std::uint8_t>(algorithm.ciphertext_len), WipedBytes(algorithm.shared_secret_len)};
    std::size_t ciphertext_len = out.ciphertext.size();
    std::size_t secret_len = algorithm.shared_secret_len;
    if (evp_pkey_encapsulate(ctx.get(), out.ciphertext.data(), &ciphertext_len,
                             out.shared_secret.mutable_bytes().data(), &secret_len) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    out.ciphertext.resize(ciphertext_len);
    out.shared_secret.truncate(secret_len);
    return out;
}

tl::expected<WipedBytes, Unspecified> kem_decapsulate(const DecapsulationKey& key,
                                                      std::span<const std::uint8_t> ciphertext) {
    wrapper_init();
    KeyContext ctx(evp_pkey_ctx_for_key(key.key().checked(), nullptr));
    if (!ctx) return tl::make_unexpected(Unspecified{});
    WipedBytes secret(key.algorithm().shared_secret_len);
    std::size_t length = secret.bytes().size();
    // The ciphertext goes to the library as it is; the secret buffer starts at the algorithm's
    // shared-secret length and is truncated to the length that is reported.
    if (evp_pkey_decapsulate(ctx.get(), secret.mutable_bytes().data(), &length, ciphertext.data(), ciphertext.size()) !=
        1) {
        return tl::make_unexpected(Unspecified{});
    }
    secret.truncate(length);
    return secret;
}

// The output starts at the algorithm's encapsulation-key length and is resized to whatever length
// the library reports.
tl::expected<std::vector<std::uint8_t>, Unspecified> kem_encapsulation_key_bytes(const DecapsulationKey& key) {
    wrapper_init();
    std::vector<std::uint8_t> out(key.algorithm().encapsulation_key_len);
    std::size_t length = out.size();
    if (evp_pkey_get_raw_public_key(key.key().checked(), out.data(), &length) != 1) {
        return tl::make_unexpected(Unspecified{});
    }
    out.resize(length);
    return out;
}

}  // namespace qel::lc::wrap
