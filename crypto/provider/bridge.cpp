/*
 * Connects the provider's algorithm tables to the wrapper library, turning plain spans and enum
 * ids into wrapper calls. Most functions are noexcept and report a refusal as false, an empty
 * pointer or 0; wrapper calls that may throw run inside try blocks that turn any exception into
 * that same result. Private overloads named algorithm map each DigestId, AeadId and GroupId to the
 * wrapper's algorithm object. Hash, Aead, AgreementKey, MlKemKey and EcdsaSigningKey each keep
 * their wrapper objects in a State struct held by unique_ptr, so the header needs no wrapper
 * types. Shared secrets leave through SecretBytes, and temporary tags are wiped with cleanse.
 */
#include "crypto/provider/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <new>
#include <utility>

#include "crypto/mem/mem.h"
#include "qel_lc/wrap/aead.h"
#include "qel_lc/wrap/agreement.h"
#include "qel_lc/wrap/digest.h"
#include "qel_lc/wrap/hkdf.h"
#include "qel_lc/wrap/hmac.h"
#include "qel_lc/wrap/signature.h"

namespace qel::lc::provider::bridge {

namespace {

// Maps a DigestId to the wrapper's digest object that every hashing, HMAC, HKDF and PRF call below
// is built on.
const wrap::DigestAlgorithm& algorithm(DigestId id) noexcept {
    switch (id) {
    case DigestId::Sha256: return wrap::SHA256;
    case DigestId::Sha384: return wrap::SHA384;
    case DigestId::Sha512: return wrap::SHA512;
    case DigestId::Sha1: return wrap::SHA1;
    }
    // Reached only for a value outside the enumerators; it falls back to SHA-256 so a reference is
    // always returned.
    return wrap::SHA256;
}

// Gives the wrapper's AEAD object behind an AeadId; make and aead_key_len both read their key
// length from it.
const wrap::AeadAlgorithm& algorithm(AeadId id) noexcept {
    switch (id) {
    case AeadId::Aes128Gcm: return wrap::AES_128_GCM;
    case AeadId::Aes256Gcm: return wrap::AES_256_GCM;
    case AeadId::ChaCha20Poly1305: return wrap::CHACHA20_POLY1305;
    }
    // Reached only for a value outside the enumerators; it falls back to AES-128-GCM.
    return wrap::AES_128_GCM;
}

}  // namespace

// The size check runs first, so std::equal never reads past the end of b.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char matters: std::tolower on a negative char value is
               // undefined, and bytes above 0x7f are negative where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Lengths come from the wrapper's algorithm object. For example, Sha512 yields its 64-byte output
// and its 128-byte block.
DigestInfo digest_info(DigestId id) noexcept {
    const wrap::DigestAlgorithm& a = algorithm(id);
    return {id, a.output_len, a.block_len};
}

// Matches by a linear scan over 15 rows, ignoring case. For example, "sha-384" equals "SHA-384"
// under equal_ignoring_case and gives Sha384. A name that matches no row, including the empty
// name, gives nullopt.
std::optional<DigestId> digest_by_name(std::string_view name) noexcept {
    struct Row {
        std::string_view name;
        DigestId id;
    };
    // Each digest is listed under its provider name, its hyphenated and bare aliases and a dotted
    // identifier; SHA-1 has no bare-number alias.
    static constexpr std::array<Row, 15> ROWS{{
        {"SHA1", DigestId::Sha1},
        {"SHA-1", DigestId::Sha1},
        {"1.3.14.3.2.26", DigestId::Sha1},
        {"SHA2-256", DigestId::Sha256},
        {"SHA-256", DigestId::Sha256},
        {"SHA256", DigestId::Sha256},
        {"2.16.840.1.101.3.4.2.1", DigestId::Sha256},
        {"SHA2-384", DigestId::Sha384},
        {"SHA-384", DigestId::Sha384},
        {"SHA384", DigestId::Sha384},
        {"2.16.840.1.101.3.4.2.2", DigestId::Sha384},
        {"SHA2-512", DigestId::Sha512},
        {"SHA-512", DigestId::Sha512},
        {"SHA512", DigestId::Sha512},
        {"2.16.840.1.101.3.4.2.3", DigestId::Sha512},
    }};
    for (const Row& row : ROWS) {
        if (equal_ignoring_case(row.name, name)) return row.id;
    }
    return std::nullopt;
}

struct Hash::State {
    wrap::DigestContext ctx;
};

// Uses plain new, so a failed allocation throws from this constructor, unlike the nothrow
// factories further down.
Hash::Hash(DigestId id) : m_id(id), m_state(new State{wrap::digest_context_new(algorithm(id))}) {}

// Clones the other context so both copies go on independently from the same hashed prefix.
Hash::Hash(const Hash& other) : m_id(other.m_id), m_state(new State{wrap::digest_context_clone(other.m_state->ctx)}) {}

Hash::~Hash() = default;

bool Hash::update(std::span<const std::uint8_t> data) noexcept {
    return wrap::digest_context_update(m_state->ctx, data).has_value();
}

// Discards whatever was hashed by putting a fresh context for the same digest in place.
void Hash::reset() noexcept { m_state->ctx = wrap::digest_context_new(algorithm(m_id)); }

void Hash::finish(std::span<std::uint8_t> out) noexcept {
    // Swaps in a fresh context before finishing the old one, so the Hash can be used again at once
    // without a reset.
    wrap::DigestContext done = std::exchange(m_state->ctx, wrap::digest_context_new(algorithm(m_id)));
    const wrap::Digest digest = wrap::digest_context_finish(std::move(done));
    const std::span<const std::uint8_t> value = digest.as_ref();
    // Copies the shorter of the digest and out. For example, a 64-byte SHA-512 digest into a
    // 32-byte out writes only its first 32 bytes, and a longer out keeps its tail unchanged.
    std::copy_n(value.begin(), std::min(value.size(), out.size()), out.begin());
}

bool hmac(DigestId id, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
          std::span<std::uint8_t> out) noexcept {
    // The key is handed to the wrapper as given; a key the wrapper refuses makes the call return
    // false before anything is signed.
    auto made = wrap::hmac_key_new(algorithm(id), key);
    if (!made) return false;
    wrap::HmacTag tag = wrap::hmac_sign(*made, data);
    const std::span<const std::uint8_t> value = tag.as_ref();
    // When out is shorter than the tag, nothing is written and false is returned, but the tag is
    // still wiped.
    const bool fits = value.size() <= out.size();
    if (fits) std::copy(value.begin(), value.end(), out.begin());
    // Wipes the wrapper's copy of the tag whether or not it fit, so no MAC value outlives this
    // call except in out.
    cleanse(tag.value);
    return fits;
}

bool hkdf_extract(DigestId id, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> out) noexcept {
    // HKDF-Extract(salt, IKM) = HMAC-Hash(salt, IKM); an absent salt is a string of zeros as long
    // as the digest, which as an HMAC key equals the empty key.
    return hmac(id, salt, ikm, out);
}

bool hkdf_expand(DigestId id, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) noexcept {
    // A key longer than 64 bytes returns false without reaching the wrapper.
    if (prk.size() > 64) return false;
    const wrap::Prk key = wrap::prk_from_bytes(algorithm(id), prk);
    // The wrapper fills out completely or fails. A refused output length comes back as an empty
    // result, and so as false.
    return wrap::prk_expand_fill(key, info, out).has_value();
}

bool hkdf(DigestId id, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
    // Extract and expand run in the wrapper with no intermediate key copied out here.
    const wrap::Prk key = wrap::prk_from_salt_and_secret(algorithm(id), salt, ikm);
    return wrap::prk_expand_fill(key, info, out).has_value();
}

bool tls1_prf(DigestId id, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed,
              std::span<std::uint8_t> out) noexcept {
    // P_hash runs over label + seed: the caller's label is already the front of `seed`.
    auto derived = wrap::tls_prf_derive(wrap::tls_prf_secret_new(algorithm(id), secret), {}, seed, out.size());
    if (!derived) return false;
    const std::span<const std::uint8_t> bytes = derived->bytes.bytes();
    // Copies the derived bytes, requested at exactly out.size(), into out.
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// The wrapper's result is dropped.
void random_fill(std::span<std::uint8_t> out) noexcept { (void)wrap::random_fill(out); }

void cleanse(std::span<std::uint8_t> bytes) noexcept { mem_cleanse(bytes.data(), bytes.size()); }

std::size_t aead_key_len(AeadId id) noexcept { return algorithm(id).key_len; }

// Holds the wrapper key that seal and open both use; it is fixed when make builds the Aead.
struct Aead::State {
    wrap::AeadKey key;
};

Aead::Aead(AeadId id, std::unique_ptr<State> state) noexcept : m_id(id), m_state(std::move(state)) {}

Aead::~Aead() = default;

std::unique_ptr<Aead> Aead::make(AeadId id, std::span<const std::uint8_t> key) noexcept {
    auto made = wrap::aead_key_new(algorithm(id), key);
    if (!made) return nullptr;
    // Nothrow new keeps make noexcept: a failed allocation gives an empty pointer rather than an
    // exception.
    std::unique_ptr<State> state(new (std::nothrow) State{std::move(*made)});
    if (state == nullptr) return nullptr;
    return std::unique_ptr<Aead>(new (std::nothrow) Aead(id, std::move(state)));
}

bool Aead::seal(std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                std::span<std::uint8_t> buffer, std::span<std::uint8_t, AEAD_TAG_LEN> tag) const noexcept {
    // The wrapper encrypts buffer in place and returns the tag, which is copied into the fixed
    // 16-byte tag span.
    auto sealed = wrap::aead_seal_in_place(m_state->key, nonce, ad, buffer);
    if (!sealed) return false;
    std::copy(sealed->begin(), sealed->end(), tag.begin());
    return true;
}

bool Aead::open(std::span<const std::uint8_t, AEAD_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                std::span<std::uint8_t> buffer) const noexcept {
    // Only success or failure is reported. The plaintext's length is left for the caller to work
    // out from buffer less its tag.
    return wrap::aead_open_in_place(m_state->key, nonce, ad, buffer).has_value();
}

namespace {

// Maps a group to the wrapper's agreement object; its public_key_len drives the length checks in
// from_public.
const wrap::AgreementAlgorithm& algorithm(GroupId id) noexcept {
    switch (id) {
    case GroupId::P256: return wrap::ECDH_P256;
    case GroupId::P384: return wrap::ECDH_P384;
    case GroupId::P521: return wrap::ECDH_P521;
    case GroupId::X25519: return wrap::X25519;
    }
    // Reached only for a value outside the enumerators; it falls back to X25519.
    return wrap::X25519;
}

// Returns false instead of throwing when growing `to` fails. Because `to` is SecretBytes, any
// storage it gives up is wiped.
bool copy_secret(const wrap::WipedBytes& from, SecretBytes& to) noexcept {
    try {
        to.assign(from.bytes().begin(), from.bytes().end());
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

// These are field sizes in bytes. For example, P-521's 521 bits round up to 66 bytes, and X25519
// uses 32.
std::size_t agreement_secret_len(GroupId id) noexcept {
    switch (id) {
    case GroupId::P256: return 32;
    case GroupId::P384: return 48;
    case GroupId::P521: return 66;
    case GroupId::X25519: return 32;
    }
    return 0;
}

std::size_t agreement_public_key_len(GroupId id) noexcept { return algorithm(id).public_key_len; }

namespace {

/**
 * Whether an X25519 public value has small order, so that every shared secret with it is zero
 * (RFC 7748, section 6.1; TLS 1.3 must refuse that secret, RFC 8446 section 7.4.2). These are the
 * u-coordinates 0, 1 and p - 1, the two points of order 8, and p and p + 1 (non-canonical forms of
 * 0 and 1), little-endian, with the top bit ignored as RFC 7748 says.
 */
bool x25519_small_order(std::span<const std::uint8_t> u) noexcept {
    static constexpr std::uint8_t SMALL_ORDER[7][32] = {
        {0},
        {1},
        {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
         0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
        {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
         0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    // Only 32-byte values are compared; any other length is left to the callers' length checks.
    if (u.size() != 32) return false;
    for (const auto& bad : SMALL_ORDER) {
        // Only the last byte is masked with 0x7f, so a value with the top bit set matches the same
        // table row.
        bool same = (u[31] & 0x7f) == bad[31];
        for (std::size_t i = 0; i < 31; ++i) same = same && u[i] == bad[i];
        if (same) return true;
    }
    return false;
}

}  // namespace

// Exactly one of private_key and peer is set, depending on the factory that built the key.
// public_bytes holds the encoded public key either way.
struct AgreementKey::State {
    std::optional<wrap::AgreementPrivateKey> private_key;
    std::optional<wrap::PeerPublicKey> peer;
    std::vector<std::uint8_t> public_bytes;
};

AgreementKey::AgreementKey(GroupId group, std::unique_ptr<State> state) noexcept
    : m_group(group), m_state(std::move(state)) {}

AgreementKey::~AgreementKey() = default;

std::unique_ptr<AgreementKey> AgreementKey::generate(GroupId id) noexcept {
    try {
        auto made = wrap::agreement_private_key_generate(algorithm(id));
        if (!made) return nullptr;
        auto public_key = wrap::agreement_public_key(*made);
        if (!public_key) return nullptr;
        auto state = std::make_unique<State>();
        // Public bytes are copied before the private key is moved into the state, while *made is
        // still intact.
        state->public_bytes.assign(public_key->bytes().begin(), public_key->bytes().end());
        state->private_key.emplace(std::move(*made));
        return std::unique_ptr<AgreementKey>(new AgreementKey(id, std::move(state)));
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<AgreementKey> AgreementKey::from_public(GroupId id, std::span<const std::uint8_t> encoded) noexcept {
    // TLS carries X25519 keys raw and points uncompressed only; the wrapper would also take a
    // SubjectPublicKeyInfo or another point form, which no TLS peer may send.
    if (encoded.size() != algorithm(id).public_key_len) return nullptr;
    // This test runs only after the length matched. Every curve point must then start with the
    // uncompressed-form byte 0x04.
    if (id != GroupId::X25519 && encoded.front() != 0x04) return nullptr;
    // A peer's public key is public: refusing one of small order here, before any secret is
    // derived with it, lets the TLS library report the share as the peer's fault.
    if (id == GroupId::X25519 && x25519_small_order(encoded)) return nullptr;
    try {
        auto parsed = wrap::agreement_parse_peer_key(algorithm(id), encoded);
        if (!parsed) return nullptr;
        auto state = std::make_unique<State>();
        // Keeps the bytes exactly as received, so public_bytes returns the peer's own encoding.
        state->public_bytes.assign(encoded.begin(), encoded.end());
        state->peer.emplace(std::move(*parsed));
        return std::unique_ptr<AgreementKey>(new AgreementKey(id, std::move(state)));
    } catch (...) {
        return nullptr;
    }
}

bool AgreementKey::has_private() const noexcept { return m_state->private_key.has_value(); }

std::span<const std::uint8_t> AgreementKey::public_bytes() const noexcept { return m_state->public_bytes; }

bool AgreementKey::derive(const AgreementKey& peer, SecretBytes& out) const noexcept {
    // Refuses a key with no private half, and a peer of another group, before any parsing.
    if (!has_private() || peer.m_group != m_group) return false;
    std::unique_ptr<AgreementKey> parsed;
    const AgreementKey* other = &peer;
    if (!peer.m_state->peer) {
        // A key pair of ours as the peer: its public half is parsed as any peer's would be.
        parsed = from_public(m_group, peer.public_bytes());
        if (parsed == nullptr) return false;
        other = parsed.get();
    }
    auto secret = wrap::agreement_derive(*m_state->private_key, *other->m_state->peer);
    // False when the wrapper refuses the agreement or when copying the secret into out cannot
    // allocate.
    return secret.has_value() && copy_secret(*secret, out);
}

struct MlKemKey::State {
    // Set by generate; decapsulate dereferences it without checking.
    std::optional<wrap::DecapsulationKey> key;
    std::vector<std::uint8_t> encapsulation_key;
};

MlKemKey::MlKemKey(std::unique_ptr<State> state) noexcept : m_state(std::move(state)) {}

MlKemKey::~MlKemKey() = default;

std::unique_ptr<MlKemKey> MlKemKey::generate() noexcept {
    try {
        auto made = wrap::kem_private_key_generate(wrap::ML_KEM_768);
        if (!made) return nullptr;
        auto encapsulation_key = wrap::kem_encapsulation_key_bytes(*made);
        if (!encapsulation_key) return nullptr;
        auto state = std::make_unique<State>();
        // The encapsulation key is stored as encoded bytes, so encapsulation_key can return a span
        // over it with no further call.
        state->encapsulation_key = std::move(*encapsulation_key);
        state->key.emplace(std::move(*made));
        return std::unique_ptr<MlKemKey>(new MlKemKey(std::move(state)));
    } catch (...) {
        return nullptr;
    }
}

std::span<const std::uint8_t> MlKemKey::encapsulation_key() const noexcept { return m_state->encapsulation_key; }

bool MlKemKey::decapsulate(std::span<const std::uint8_t> ciphertext, SecretBytes& out) const noexcept {
    // A ciphertext that is not exactly 1088 bytes is refused before the wrapper sees it.
    if (ciphertext.size() != MLKEM768_CIPHERTEXT_LEN) return false;
    auto secret = wrap::kem_decapsulate(*m_state->key, ciphertext);
    return secret.has_value() && copy_secret(*secret, out);
}

bool mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key, std::vector<std::uint8_t>& ciphertext,
                          SecretBytes& secret) noexcept {
    try {
        auto made = wrap::kem_encapsulate(wrap::ML_KEM_768, encapsulation_key);
        if (!made) return false;
        // The ciphertext is moved into the caller's vector before the secret is copied. A failed
        // secret copy still returns false, with ciphertext already replaced.
        ciphertext = std::move(made->ciphertext);
        return copy_secret(made->shared_secret, secret);
    } catch (...) {
        return false;
    }
}

namespace {

// Gives no parameters for SHA-1, so rsa_verify returns false for it without calling the wrapper.
const wrap::RsaParameters* rsa_parameters(DigestId digest, bool pss) noexcept {
    switch (digest) {
    case DigestId::Sha256: return pss ? &wrap::RSA_PSS_2048_8192_SHA256 : &wrap::RSA_PKCS1_2048_8192_SHA256;
    case DigestId::Sha384: return pss ? &wrap::RSA_PSS_2048_8192_SHA384 : &wrap::RSA_PKCS1_2048_8192_SHA384;
    case DigestId::Sha512: return pss ? &wrap::RSA_PSS_2048_8192_SHA512 : &wrap::RSA_PKCS1_2048_8192_SHA512;
    case DigestId::Sha1: break;
    }
    return nullptr;
}

/** The digest an ECDSA signing key on `curve` signs with: its curve's own. */
DigestId signing_digest(GroupId curve) noexcept {
    // Every curve other than P-256 and P-384 maps to SHA-512; for X25519, ecdsa_algorithm then
    // returns null.
    return curve == GroupId::P256 ? DigestId::Sha256 : curve == GroupId::P384 ? DigestId::Sha384 : DigestId::Sha512;
}

const wrap::EcdsaAlgorithm* ecdsa_algorithm(GroupId curve, DigestId digest) noexcept {
    static const wrap::EcdsaAlgorithm* const TABLE[3][3] = {
        {&wrap::ECDSA_P256_SHA256_ASN1, &wrap::ECDSA_P256_SHA384_ASN1, &wrap::ECDSA_P256_SHA512_ASN1},
        {&wrap::ECDSA_P384_SHA256_ASN1, &wrap::ECDSA_P384_SHA384_ASN1, &wrap::ECDSA_P384_SHA512_ASN1},
        {&wrap::ECDSA_P521_SHA256_ASN1, &wrap::ECDSA_P521_SHA384_ASN1, &wrap::ECDSA_P521_SHA512_ASN1},
    };
    // Rows follow the curve and columns follow the DigestId value. For example, P-384 with Sha512
    // is row 1, column 2, which is ECDSA_P384_SHA512_ASN1.
    const int row = curve == GroupId::P256 ? 0 : curve == GroupId::P384 ? 1 : curve == GroupId::P521 ? 2 : -1;
    // Sha1 is excluded here because its value 3 would index past the three columns.
    if (row < 0 || digest == DigestId::Sha1) return nullptr;
    return TABLE[row][static_cast<int>(digest)];
}

}  // namespace

bool rsa_verify(DigestId digest, bool pss, std::span<const std::uint8_t> rsa_public_key_der,
                std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) noexcept {
    const wrap::RsaParameters* parameters = rsa_parameters(digest, pss);
    if (parameters == nullptr) return false;
    try {
        return wrap::rsa_verify(*parameters, rsa_public_key_der, message, signature).has_value();
    } catch (...) {
        return false;
    }
}

bool ecdsa_verify(GroupId curve, DigestId digest, std::span<const std::uint8_t> point,
                  std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) noexcept {
    const wrap::EcdsaAlgorithm* algorithm = ecdsa_algorithm(curve, digest);
    if (algorithm == nullptr) return false;
    try {
        return wrap::ecdsa_verify(*algorithm, point, message, signature).has_value();
    } catch (...) {
        return false;
    }
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
    // Anything but a 32-byte key is refused here, before the wrapper sees it.
    if (public_key.size() != 32) return false;
    try {
        return wrap::ed25519_public_key_verify(public_key, message, signature).has_value();
    } catch (...) {
        return false;
    }
}

struct EcdsaSigningKey::State {
    wrap::EcdsaKeyPair pair;
};

EcdsaSigningKey::EcdsaSigningKey(GroupId curve, std::unique_ptr<State> state) noexcept
    : m_curve(curve), m_state(std::move(state)) {}

EcdsaSigningKey::~EcdsaSigningKey() = default;

std::unique_ptr<EcdsaSigningKey> EcdsaSigningKey::from_private_key_der(GroupId curve,
                                                                       std::span<const std::uint8_t> der) noexcept {
    // The curve's own digest picks the algorithm object, so a key built here can only sign with
    // that digest.
    const wrap::EcdsaAlgorithm* algorithm = ecdsa_algorithm(curve, signing_digest(curve));
    if (algorithm == nullptr) return nullptr;
    try {
        auto pair = wrap::ecdsa_key_pair_from_private_key_der(*algorithm, der);
        if (!pair) return nullptr;
        // Moves the parsed key pair into the state; the DER input is not kept.
        auto state = std::make_unique<State>(State{std::move(*pair)});
        return std::unique_ptr<EcdsaSigningKey>(new EcdsaSigningKey(curve, std::move(state)));
    } catch (...) {
        return nullptr;
    }
}

DigestId EcdsaSigningKey::digest() const noexcept { return signing_digest(m_curve); }

// Returns the public key as the wrapper's key pair holds it.
std::span<const std::uint8_t> EcdsaSigningKey::public_point() const noexcept { return m_state->pair.public_key(); }

std::size_t EcdsaSigningKey::sign(std::span<const std::uint8_t> message, std::span<std::uint8_t> out) const noexcept {
    try {
        auto signature = wrap::ecdsa_sign(m_state->pair, message);
        // Returns 0 when the wrapper fails or the signature is longer than out; out is left
        // unchanged in both cases.
        if (!signature || signature->bytes().size() > out.size()) return 0;
        std::copy(signature->bytes().begin(), signature->bytes().end(), out.begin());
        return signature->bytes().size();
    } catch (...) {
        return 0;
    }
}

}  // namespace qel::lc::provider::bridge
