// Key management: EC keys on P-256, P-384 and P-521, X25519 keys and the X25519MLKEM768 hybrid for
// the key exchange, and RSA, EC and Ed25519 public keys for the signatures of certificates and
// handshakes. Exchange keys are generated here or arrive as a peer's encoded public key; the
// others arrive as what a decoder exports from a certificate. The one private key taken in is an
// EC signing key (a server's certificate key).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/keys.h"

namespace qel::lc::provider {

using bridge::equal_ignoring_case;
using bridge::GroupId;
using bridge::SecretBytes;

std::optional<GroupId> curve_by_name(std::string_view name) noexcept {
    struct Row {
        std::string_view name;
        GroupId id;
    };
    static constexpr std::array<Row, 9> ROWS{{
        {"prime256v1", GroupId::P256},
        {"secp256r1", GroupId::P256},
        {"P-256", GroupId::P256},
        {"secp384r1", GroupId::P384},
        {"P-384", GroupId::P384},
        {"secp521r1", GroupId::P521},
        {"P-521", GroupId::P521},
        {"x25519", GroupId::X25519},
        {"X25519MLKEM768", GroupId::X25519},
    }};
    for (const Row& row : ROWS) {
        if (equal_ignoring_case(row.name, name)) return row.id;
    }
    return std::nullopt;
}

const char* curve_name(GroupId id) noexcept {
    switch (id) {
    case GroupId::P256: return "prime256v1";
    case GroupId::P384: return "secp384r1";
    case GroupId::P521: return "secp521r1";
    case GroupId::X25519: return "X25519";
    }
    return "";
}

namespace {

constexpr int KEYPAIR = OSSL_KEYMGMT_SELECT_KEYPAIR;

struct Sizes {
    int bits;
    int security_bits;
    int max_size;  // the longest output of the key's operation: a shared secret or a signature
};

/**
 * The strength of an RSA modulus: the values NIST SP 800-57 Part 1 lists for the sizes in use,
 * taken downwards between them (2048 bits give 112, 3072 give 128).
 */
int rsa_security_bits(int bits) noexcept {
    struct Row {
        int bits, security;
    };
    static constexpr std::array<Row, 6> ROWS{
        {{8192, 200}, {7680, 192}, {6144, 176}, {4096, 152}, {3072, 128}, {2048, 112}}};
    for (const Row& row : ROWS) {
        if (bits >= row.bits) return row.security;
    }
    return 0;
}

Sizes sizes(const Key& key) noexcept {
    switch (key.kind) {
    case KeyKind::X25519MlKem768:
        return {static_cast<int>(HYBRID_PUBLIC_KEY_LEN * 8), 192, static_cast<int>(HYBRID_SECRET_LEN)};
    case KeyKind::Rsa: return {key.rsa_bits, rsa_security_bits(key.rsa_bits), (key.rsa_bits + 7) / 8};
    case KeyKind::Ed25519: return {256, 128, 64};
    case KeyKind::Ec:
    case KeyKind::X25519: break;
    }
    // An EC key's longest output is a DER ECDSA signature: two INTEGERs as long as the group order
    // (with a leading zero where its top bit is set), in a SEQUENCE.
    switch (key.group.value_or(GroupId::P256)) {
    case GroupId::P256: return {256, 128, 72};
    case GroupId::P384: return {384, 192, 104};
    case GroupId::P521: return {521, 256, 139};
    case GroupId::X25519: return {253, 128, 32};
    }
    return {0, 0, 0};
}

/** Takes a peer's encoded public key into `key`, which must know its group. */
bool set_public(Key& key, std::span<const std::uint8_t> encoded) noexcept {
    if (!key.group) return false;
    if (key.kind != KeyKind::X25519MlKem768) {
        std::unique_ptr<bridge::AgreementKey> made = bridge::AgreementKey::from_public(*key.group, encoded);
        if (made == nullptr) return false;
        key.agreement = std::move(made);
        return true;
    }
    // The hybrid key share: the client's is the ML-KEM-768 encapsulation key, the server's the
    // ciphertext; the X25519 key follows either. A share of the wrong length or with an X25519 key
    // of small order is refused here, as a bad classical share is. The ML-KEM half is checked when
    // a secret is encapsulated to it.
    const std::size_t mlkem_len =
        key.share == HybridShare::Client ? bridge::MLKEM768_ENCAPSULATION_KEY_LEN : bridge::MLKEM768_CIPHERTEXT_LEN;
    if (encoded.size() != mlkem_len + 32) return false;
    std::unique_ptr<bridge::AgreementKey> x25519 =
        bridge::AgreementKey::from_public(GroupId::X25519, encoded.subspan(mlkem_len));
    if (x25519 == nullptr) return false;
    try {
        key.hybrid_public = std::make_shared<const std::vector<std::uint8_t>>(encoded.begin(), encoded.end());
    } catch (...) {
        return false;
    }
    key.agreement = std::move(x25519);
    key.mlkem.reset();
    key.encapsulated_secret.reset();
    return true;
}

std::span<const std::uint8_t> public_bytes(const Key& key) noexcept {
    if (key.kind == KeyKind::Rsa || key.kind == KeyKind::Ed25519) {
        return key.public_key ? std::span(*key.public_key) : std::span<const std::uint8_t>{};
    }
    if (key.kind == KeyKind::X25519MlKem768)
        return key.hybrid_public ? std::span(*key.hybrid_public) : std::span<const std::uint8_t>{};
    return key.agreement ? key.agreement->public_bytes() : std::span<const std::uint8_t>{};
}

/** A client's hybrid key share: a fresh ML-KEM-768 key and a fresh X25519 key. */
bool generate_client_share(Key& key) noexcept {
    std::shared_ptr<const bridge::MlKemKey> mlkem = bridge::MlKemKey::generate();
    std::shared_ptr<const bridge::AgreementKey> x25519 = bridge::AgreementKey::generate(GroupId::X25519);
    if (mlkem == nullptr || x25519 == nullptr) return false;
    try {
        auto encoded = std::make_shared<std::vector<std::uint8_t>>(mlkem->encapsulation_key().begin(),
                                                                   mlkem->encapsulation_key().end());
        encoded->insert(encoded->end(), x25519->public_bytes().begin(), x25519->public_bytes().end());
        key.hybrid_public = std::move(encoded);
    } catch (...) {
        return false;
    }
    key.share = HybridShare::Client;
    key.mlkem = std::move(mlkem);
    key.agreement = std::move(x25519);
    return true;
}

/**
 * A server's answer to a client's hybrid share: an ML-KEM-768 secret encapsulated to the client's
 * encapsulation key (kept for the derivation) and a fresh X25519 key.
 */
bool generate_server_share(Key& key, const std::vector<std::uint8_t>& client_share) noexcept {
    try {
        std::vector<std::uint8_t> ciphertext;
        auto secret = std::make_shared<bridge::SecretBytes>();
        if (client_share.size() != HYBRID_PUBLIC_KEY_LEN ||
            !bridge::mlkem768_encapsulate({client_share.data(), bridge::MLKEM768_ENCAPSULATION_KEY_LEN}, ciphertext,
                                          *secret) ||
            ciphertext.size() != bridge::MLKEM768_CIPHERTEXT_LEN ||
            secret->size() != bridge::MLKEM768_SHARED_SECRET_LEN) {
            return false;
        }
        std::shared_ptr<const bridge::AgreementKey> x25519 = bridge::AgreementKey::generate(GroupId::X25519);
        if (x25519 == nullptr) return false;
        ciphertext.insert(ciphertext.end(), x25519->public_bytes().begin(), x25519->public_bytes().end());
        key.hybrid_public = std::make_shared<const std::vector<std::uint8_t>>(std::move(ciphertext));
        key.share = HybridShare::Server;
        key.encapsulated_secret = std::move(secret);
        key.agreement = std::move(x25519);
        key.mlkem.reset();
        return true;
    } catch (...) {
        return false;
    }
}

/** A new key pair; a hybrid key generated with a client's share as its template answers that share. */
bool generate(Key& key, const std::shared_ptr<const std::vector<std::uint8_t>>& client_share) noexcept {
    if (!key.group) return false;
    if (key.kind != KeyKind::X25519MlKem768) {
        key.agreement = bridge::AgreementKey::generate(*key.group);
        return key.agreement != nullptr;
    }
    return client_share != nullptr ? generate_server_share(key, *client_share) : generate_client_share(key);
}

template <KeyKind KIND, bool PSS_ONLY>
void* key_new(void*) noexcept {
    Key* key = new (std::nothrow) Key(KIND);
    if (key != nullptr) key->pss_only = PSS_ONLY;
    return key;
}

void key_free(void* key) noexcept { delete static_cast<Key*>(key); }

void* key_dup(const void* key, int selection) noexcept {
    if (key == nullptr) return nullptr;
    const Key& from = *static_cast<const Key*>(key);
    Key* copy = new (std::nothrow) Key(from.kind);
    if (copy == nullptr) return nullptr;
    copy->group = from.group;
    // A copy of a hybrid key's parameters alone is made to take the other side's share: the client
    // copies its own key for the server's answer.
    copy->share = from.share;
    if (from.kind == KeyKind::X25519MlKem768 && (selection & KEYPAIR) == 0 && from.has_private())
        copy->share = from.share == HybridShare::Client ? HybridShare::Server : HybridShare::Client;
    if ((selection & KEYPAIR) != 0) {
        copy->agreement = from.agreement;
        copy->mlkem = from.mlkem;
        copy->hybrid_public = from.hybrid_public;
        copy->encapsulated_secret = from.encapsulated_secret;
        copy->public_key = from.public_key;
        copy->rsa_bits = from.rsa_bits;
        copy->ecdsa = from.ecdsa;
    }
    return copy;
}

int key_has(const void* key, int selection) noexcept {
    if (key == nullptr) return 0;
    const Key& k = *static_cast<const Key*>(key);
    // Only EC keys have domain parameters (their curve); every other kind is complete without any.
    if ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0 && k.kind == KeyKind::Ec && !k.group) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !k.has_public()) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !k.has_private()) return 0;
    return 1;
}

int key_match(const void* key1, const void* key2, int selection) noexcept {
    if (key1 == nullptr || key2 == nullptr) return 0;
    const Key& a = *static_cast<const Key*>(key1);
    const Key& b = *static_cast<const Key*>(key2);
    if (a.kind != b.kind || a.group != b.group) return 0;
    if ((selection & KEYPAIR) == 0) return 1;
    const auto pa = public_bytes(a), pb = public_bytes(b);
    return !pa.empty() && std::equal(pa.begin(), pa.end(), pb.begin(), pb.end()) ? 1 : 0;
}

int key_validate(const void* key, int selection, int) noexcept {
    // Public keys are checked on their curve when they are taken in, and private keys are only
    // ever generated here: a key validates when it holds what is asked for.
    return key_has(key, selection);
}

struct GenCtx {
    KeyKind kind;
    int selection;
    std::optional<GroupId> group;
    /** A client's hybrid share, from the template key of a server's generation. */
    std::shared_ptr<const std::vector<std::uint8_t>> client_share;
};

int gen_set_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    GenCtx& gen = *static_cast<GenCtx*>(ctx);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
    if (p == nullptr) return 1;
    const char* name = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return 0;
    const std::optional<GroupId> group = curve_by_name(name);
    // Only curves of the key's kind: an EC key on X25519 or the reverse is refused.
    if (!group || (gen.kind == KeyKind::Ec) == (*group == GroupId::X25519)) return 0;
    if (gen.kind == KeyKind::X25519MlKem768 && !equal_ignoring_case(name, "X25519MLKEM768")) return 0;
    gen.group = group;
    return 1;
}

template <KeyKind KIND>
void* gen_init(void*, int selection, const OSSL_PARAM params[]) noexcept {
    // Signature keys are only ever taken in from certificates (or a server's key file).
    if (KIND == KeyKind::Rsa || KIND == KeyKind::Ed25519) return nullptr;
    auto* gen = new (std::nothrow) GenCtx{KIND, selection, std::nullopt, nullptr};
    if (gen == nullptr) return nullptr;
    if (KIND != KeyKind::Ec) gen->group = GroupId::X25519;
    if (gen_set_params(gen, params) != 1) {
        delete gen;
        return nullptr;
    }
    return gen;
}

int gen_set_template(void* ctx, void* templ) noexcept {
    if (ctx == nullptr || templ == nullptr) return 0;
    GenCtx& gen = *static_cast<GenCtx*>(ctx);
    const Key& key = *static_cast<const Key*>(templ);
    if (key.kind != gen.kind || !key.group) return 0;
    gen.group = key.group;
    // The TLS server generates its hybrid key from the client's share (a peer key, without a
    // private half): its key is then the answer to that share.
    if (key.kind == KeyKind::X25519MlKem768 && key.share == HybridShare::Client && key.hybrid_public != nullptr &&
        !key.has_private()) {
        gen.client_share = key.hybrid_public;
    }
    return 1;
}

const OSSL_PARAM* gen_settable_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
    return TABLE;
}

void* gen(void* ctx, OSSL_CALLBACK*, void*) noexcept {
    if (ctx == nullptr) return nullptr;
    const GenCtx& g = *static_cast<const GenCtx*>(ctx);
    if (!g.group) return nullptr;
    auto* key = new (std::nothrow) Key(g.kind);
    if (key == nullptr) return nullptr;
    key->group = g.group;
    // Parameter generation gives the group alone; a peer's public key is set on it afterwards.
    if ((g.selection & KEYPAIR) != 0 && !generate(*key, g.client_share)) {
        delete key;
        return nullptr;
    }
    return key;
}

void gen_cleanup(void* ctx) noexcept { delete static_cast<GenCtx*>(ctx); }

int key_get_params(void* key, OSSL_PARAM params[]) noexcept {
    if (key == nullptr) return 0;
    const Key& k = *static_cast<const Key*>(key);
    const Sizes s = sizes(k);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
    if (p != nullptr && OSSL_PARAM_set_int(p, s.bits) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
    if (p != nullptr && OSSL_PARAM_set_int(p, s.security_bits) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
    if (p != nullptr && OSSL_PARAM_set_int(p, s.max_size) != 1) return 0;
    if (k.kind == KeyKind::Ec && k.group) {
        p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME);
        if (p != nullptr && OSSL_PARAM_set_utf8_string(p, curve_name(*k.group)) != 1) return 0;
        // Keys here only ever name their curve; certificate checks ask, to refuse explicit curve parameters.
        p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS);
        if (p != nullptr && OSSL_PARAM_set_int(p, 0) != 1) return 0;
        // Points are taken in and given out uncompressed only. The TLS library reads this of every
        // EC certificate key and refuses a key that names no form.
        p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT);
        if (p != nullptr && OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
            return 0;
    }
    // The digest a signature takes when its caller names none; Ed25519 signs the message itself.
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST);
    if (p != nullptr && (k.kind == KeyKind::Ec || k.kind == KeyKind::Rsa) &&
        OSSL_PARAM_set_utf8_string(p, "SHA256") != 1)
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST);
    if (p != nullptr && k.kind == KeyKind::Ed25519 && OSSL_PARAM_set_utf8_string(p, "") != 1) return 0;
    // The encoding a key exchange sends is asked of exchange and EC keys; an Ed25519 key answers
    // with its public key alone, as the system library's own keys do.
    for (const char* name : {OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, OSSL_PKEY_PARAM_PUB_KEY}) {
        p = OSSL_PARAM_locate(params, name);
        if (p == nullptr || k.kind == KeyKind::Rsa) continue;
        if (k.kind == KeyKind::Ed25519 && std::strcmp(name, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY) == 0) continue;
        const auto bytes = public_bytes(k);
        if (bytes.empty() || OSSL_PARAM_set_octet_string(p, bytes.data(), bytes.size()) != 1) return 0;
    }
    return 1;
}

const OSSL_PARAM* key_gettable_params(void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

int key_set_params(void* key, const OSSL_PARAM params[]) noexcept {
    if (key == nullptr) return 0;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
    if (p == nullptr) return 1;
    Key& k = *static_cast<Key*>(key);
    if (k.kind == KeyKind::Rsa || k.kind == KeyKind::Ed25519) return 0;
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr || p->data_size == 0) return 0;
    return set_public(k, octets(p->data, p->data_size)) ? 1 : 0;
}

const OSSL_PARAM* key_settable_params(void*) noexcept {
    static const OSSL_PARAM TABLE[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                       OSSL_PARAM_END};
    return TABLE;
}

/** DER length octets, onto any byte vector (plain, or wiped for a private key's encoding). */
template <class Bytes>
void append_length(Bytes& out, std::size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
        return;
    }
    std::size_t octets_needed = 0;
    for (std::size_t v = len; v != 0; v >>= 8) ++octets_needed;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets_needed));
    for (std::size_t i = octets_needed; i-- > 0;) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

template <class Bytes>
void append_tlv(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
    out.push_back(tag);
    append_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

/** A non-negative INTEGER's content octets from big-endian magnitude bytes. */
std::vector<std::uint8_t> integer_content(std::span<const std::uint8_t> magnitude) {
    std::vector<std::uint8_t> out;
    if (magnitude.empty() || (magnitude.front() & 0x80) != 0) out.push_back(0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

/** The big-endian bytes of a big-number parameter, `width` long when given (0: minimal). */
template <class Bytes>
bool bignum_param(const OSSL_PARAM params[], const char* name, std::size_t width, Bytes& out) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
    BIGNUM* bn = nullptr;
    if (p == nullptr || OSSL_PARAM_get_BN(p, &bn) != 1) return false;
    const int len = BN_num_bytes(bn);
    bool ok = BN_is_negative(bn) == 0 && (width == 0 || static_cast<std::size_t>(len) <= width);
    if (ok) {
        out.assign(width == 0 ? static_cast<std::size_t>(len) : width, 0);
        ok = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) >= 0;
    }
    BN_clear_free(bn);
    return ok;
}

/** An RSA public key from its modulus and exponent, as a DER RSAPublicKey. */
bool import_rsa(Key& k, const OSSL_PARAM params[]) noexcept {
    try {
        std::vector<std::uint8_t> n, e;
        if (!bignum_param(params, OSSL_PKEY_PARAM_RSA_N, 0, n) || !bignum_param(params, OSSL_PKEY_PARAM_RSA_E, 0, e) ||
            n.empty() || e.empty()) {
            return false;
        }
        std::vector<std::uint8_t> body;
        append_tlv(body, 0x02, integer_content(n));
        append_tlv(body, 0x02, integer_content(e));
        auto der = std::make_shared<std::vector<std::uint8_t>>();
        append_tlv(*der, 0x30, body);
        int bits = static_cast<int>(n.size() * 8);
        for (std::uint8_t top = n.front(); (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
        k.public_key = std::move(der);
        k.rsa_bits = bits;
        return true;
    } catch (...) {
        return false;
    }
}

/**
 * A PSS-only key's restrictions. Its parameters arrive as the digest, MGF1 digest and salt length,
 * each left out where it is the parameters' default (SHA-1, SHA-1, 20); a key with none of them is
 * unrestricted. A digest this provider does not verify with leaves the key restricted to nothing
 * it can check.
 */
bool import_pss_restrictions(Key& k, const OSSL_PARAM params[]) noexcept {
    const OSSL_PARAM* digest = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_DIGEST);
    const OSSL_PARAM* mgf1 = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_MGF1_DIGEST);
    const OSSL_PARAM* salt = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_PSS_SALTLEN);
    if (digest == nullptr && mgf1 == nullptr && salt == nullptr) return true;
    auto digest_of = [](const OSSL_PARAM* p, std::optional<bridge::DigestId>& to) {
        if (p == nullptr) {
            to = bridge::DigestId::Sha1;
            return true;
        }
        const char* name = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return false;
        to = bridge::digest_by_name(name);
        return true;
    };
    Key::PssRestrictions r;
    r.min_salt_len = 20;
    if (!digest_of(digest, r.digest) || !digest_of(mgf1, r.mgf1)) return false;
    if (salt != nullptr && (OSSL_PARAM_get_int(salt, &r.min_salt_len) != 1 || r.min_salt_len < 0)) return false;
    k.pss_restrictions = r;
    return true;
}

/** An EC signing key from its private scalar, through an ECPrivateKey on the key's curve. */
bool import_ec_private(Key& k, const OSSL_PARAM params[]) noexcept {
    static constexpr std::uint8_t P256_OID[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    static constexpr std::uint8_t P384_OID[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
    static constexpr std::uint8_t P521_OID[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
    std::span<const std::uint8_t> oid;
    std::size_t width = 0;
    switch (*k.group) {
    case GroupId::P256: oid = P256_OID, width = 32; break;
    case GroupId::P384: oid = P384_OID, width = 48; break;
    case GroupId::P521: oid = P521_OID, width = 66; break;
    case GroupId::X25519: return false;
    }
    try {
        // Every buffer the scalar passes through is wiped when released, also as it grows.
        SecretBytes scalar;
        if (!bignum_param(params, OSSL_PKEY_PARAM_PRIV_KEY, width, scalar)) return false;
        SecretBytes body{0x02, 0x01, 0x01};
        append_tlv(body, 0x04, scalar);
        append_tlv(body, 0xa0, oid);
        SecretBytes der;
        append_tlv(der, 0x30, body);
        std::shared_ptr<const bridge::EcdsaSigningKey> signing =
            bridge::EcdsaSigningKey::from_private_key_der(*k.group, der);
        if (signing == nullptr) return false;
        if (!k.agreement && !set_public(k, signing->public_point())) return false;
        // A public point given beside the scalar must be the scalar's own.
        const auto given = public_bytes(k), own = signing->public_point();
        if (!std::equal(given.begin(), given.end(), own.begin(), own.end())) return false;
        k.ecdsa = std::move(signing);
        return true;
    } catch (...) {
        return false;
    }
}

int key_import(void* key, int selection, const OSSL_PARAM params[]) noexcept {
    if (key == nullptr) return 0;
    Key& k = *static_cast<Key*>(key);
    if (k.kind == KeyKind::X25519MlKem768) return 0;
    const bool wants_private = (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
    // Private keys come in only as EC signing keys; every other private key here is made here.
    if (wants_private && k.kind != KeyKind::Ec) return 0;
    if (k.kind == KeyKind::Rsa) {
        if (k.pss_only && !import_pss_restrictions(k, params)) return 0;
        return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 || import_rsa(k, params);
    }
    if (k.kind == KeyKind::Ec) {
        const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
        const char* name = nullptr;
        if (p == nullptr || OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return 0;
        const std::optional<GroupId> group = curve_by_name(name);
        if (!group || *group == GroupId::X25519) return 0;
        k.group = group;
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
        const bool optional_here = wants_private && k.kind == KeyKind::Ec;
        if (p == nullptr && !optional_here) return 0;
        if (p != nullptr) {
            if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr || p->data_size == 0) return 0;
            const auto bytes = octets(p->data, p->data_size);
            if (k.kind == KeyKind::Ed25519) {
                if (bytes.size() != 32) return 0;
                try {
                    k.public_key = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
                } catch (...) {
                    return 0;
                }
            } else if (!set_public(k, bytes)) {
                return 0;
            }
        }
    }
    if (wants_private) return import_ec_private(k, params) ? 1 : 0;
    return 1;
}

const OSSL_PARAM* key_import_types(int) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

int key_export(void* key, int selection, OSSL_CALLBACK* cb, void* cbarg) noexcept {
    if (key == nullptr || cb == nullptr) return 0;
    const Key& k = *static_cast<const Key*>(key);
    // Private halves never leave the provider.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 || k.kind == KeyKind::X25519MlKem768 ||
        k.kind == KeyKind::Rsa) {
        return 0;
    }
    std::array<OSSL_PARAM, 3> params{};
    std::size_t n = 0;
    if (k.kind == KeyKind::Ec && k.group) {
        params[n++] =
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(*k.group)), 0);
    }
    const auto bytes = public_bytes(k);
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        if (bytes.empty()) return 0;
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    return cb(params.data(), cbarg);
}

template <KeyKind KIND>
const char* query_operation_name(int operation) noexcept {
    if (KIND == KeyKind::Ec && operation == OSSL_OP_KEYEXCH) return "ECDH";
    if (KIND == KeyKind::Ec && operation == OSSL_OP_SIGNATURE) return "ECDSA";
    if (KIND == KeyKind::Rsa && operation == OSSL_OP_SIGNATURE) return "RSA";
    return nullptr;
}

template <KeyKind KIND, bool PSS_ONLY = false>
const OSSL_DISPATCH KEYMGMT_FUNCTIONS[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(key_new<KIND, PSS_ONLY>)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(key_free)},
    {OSSL_FUNC_KEYMGMT_DUP, reinterpret_cast<void (*)()>(key_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(key_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<void (*)()>(key_match)},
    {OSSL_FUNC_KEYMGMT_VALIDATE, reinterpret_cast<void (*)()>(key_validate)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, reinterpret_cast<void (*)()>(gen_init<KIND>)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, reinterpret_cast<void (*)()>(gen_set_template)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, reinterpret_cast<void (*)()>(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, reinterpret_cast<void (*)()>(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, reinterpret_cast<void (*)()>(gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)()>(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, reinterpret_cast<void (*)()>(key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, reinterpret_cast<void (*)()>(key_settable_params)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<void (*)()>(key_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<void (*)()>(key_import_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<void (*)()>(key_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<void (*)()>(key_import_types)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<void (*)()>(query_operation_name<KIND>)},
    {0, nullptr},
};

}  // namespace

const OSSL_ALGORITHM KEYMGMTS[] = {
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::Ec>,
     "EC keys on P-256, P-384, P-521"},
    {"X25519:1.3.101.110", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::X25519>, "X25519 keys"},
    {"X25519MLKEM768", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::X25519MlKem768>, "X25519 with ML-KEM-768 keys"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::Rsa>, "RSA public keys"},
    // Keys marked for PSS only: verified with PSS alone, held to the digests and salt length their
    // parameters name. The TLS library also looks this type up before it offers the PSS signature
    // schemes at all.
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::Rsa, true>,
     "RSA public keys for PSS"},
    {"ED25519:1.3.101.112", PROPERTIES, KEYMGMT_FUNCTIONS<KeyKind::Ed25519>, "Ed25519 public keys"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
