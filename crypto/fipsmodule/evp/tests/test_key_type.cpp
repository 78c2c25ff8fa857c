/*
 * Implements a toy key type's serialization row and operation table, so the frame tests can drive
 * parsing, encoding, comparison, parameter copying, context lifetime, key generation, signing,
 * verification and derivation without real cryptography. Key material is a heap toy_key stored in
 * the key's key_data: decode_public, decode_private, generate_key and new_toy_key create it,
 * copy_params may create an empty one, and free_key deletes it. Per-context state is a toy_ctx
 * created by init, duplicated by copy and deleted by cleanup. key_types_with_toy and
 * tables_with_toy append the toy rows after the built-in ones, and the global toy_copy_fails makes
 * context duplication fail.
 */
#include "test_key_type.h"

#include <algorithm>
#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "qel_lc/digest.h"

namespace qel::lc::testing {

// Global, so once set it stays set for later tests in the same process until cleared.
bool toy_copy_fails = false;

namespace {

// Copies the remaining bytes without advancing the view.
bytes view_bytes(const CBS* cbs) { return bytes(cbs_data_ptr(cbs), cbs_data_ptr(cbs) + cbs_remaining_len(cbs)); }

// Mutable counterpart of toy_of, for the functions that write into key_data.
toy_key* material(EVP_PKEY* key) { return static_cast<toy_key*>(key->key_data); }

// Refuses any algorithm parameters; the whole key is kept as pub, and group stays 0, so
// params_missing reports the key as lacking parameters.
int decode_public(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key) {
    if (cbs_remaining_len(params) != 0) return 0;
    out->key_data = new toy_key{view_bytes(key), {}, 0};
    return 1;
}

int encode_public(CBB* out, const EVP_PKEY* key) {
    const toy_key* k = toy_of(key);
    return evp_marshal_spki(out, TOY_OID, sizeof(TOY_OID), nullptr, 0, k->pub.data(), k->pub.size());
}

int compare_public(const EVP_PKEY* a, const EVP_PKEY* b) { return toy_of(a)->pub == toy_of(b)->pub ? 1 : 0; }

// The public key is optional; when present, its leading byte must be 0 (a BIT STRING's unused-bit
// count) and the rest becomes pub, and on refusal the new toy_key is deleted so nothing leaks.
int decode_private(EVP_PKEY* out, CBS* /*oid*/, CBS* params, CBS* key, CBS* pubkey) {
    if (cbs_remaining_len(params) != 0) return 0;
    auto* k = new toy_key{{}, view_bytes(key), 0};
    if (pubkey != nullptr) {
        std::uint8_t unused = 1;
        if (!cbs_read_byte(pubkey, &unused) || unused != 0) {
            delete k;
            return 0;
        }
        k->pub = view_bytes(pubkey);
    }
    out->key_data = k;
    return 1;
}

int encode_private(CBB* out, const EVP_PKEY* key) {
    const toy_key* k = toy_of(key);
    return evp_marshal_pkcs8(out, TOY_OID, sizeof(TOY_OID), nullptr, 0, k->priv.data(), k->priv.size(), nullptr, 0);
}

int encode_private_with_public(CBB* out, const EVP_PKEY* key) {
    const toy_key* k = toy_of(key);
    return evp_marshal_pkcs8(out, TOY_OID, sizeof(TOY_OID), nullptr, 0, k->priv.data(), k->priv.size(), k->pub.data(),
                             k->pub.size());
}

// Thirty-two bytes is the size of the SHA-256 value that sign produces.
int max_output_size(const EVP_PKEY* /*key*/) { return 32; }
int bits(const EVP_PKEY* key) { return static_cast<int>(toy_of(key)->pub.size() * 8); }
// A null key_data also counts as missing parameters.
int params_missing(const EVP_PKEY* key) { return toy_of(key) == nullptr || toy_of(key)->group == 0; }

// Creates an empty toy_key when the target has none, then copies only the group, leaving any
// existing pub and priv in place.
int copy_params(EVP_PKEY* to, const EVP_PKEY* from) {
    if (to->key_data == nullptr) to->key_data = new toy_key;
    material(to)->group = toy_of(from)->group;
    return 1;
}

int compare_params(const EVP_PKEY* a, const EVP_PKEY* b) { return toy_of(a)->group == toy_of(b)->group ? 1 : 0; }

// Resetting key_data to null makes a second call delete a null pointer, which does nothing.
void free_key(EVP_PKEY* key) {
    delete material(key);
    key->key_data = nullptr;
}

struct toy_ctx {
    const EVP_MD* md = nullptr;
    bool fail_keygen = false;
};

toy_ctx* ctx_data(EVP_PKEY_CTX* ctx) { return static_cast<toy_ctx*>(ctx->data); }

int init(EVP_PKEY_CTX* ctx) {
    ctx->data = new toy_ctx;
    return 1;
}

// The failure check comes before allocation, so dst->data is left untouched when copying fails.
int copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (toy_copy_fails) return 0;
    dst->data = new toy_ctx(*ctx_data(src));
    return 1;
}

void cleanup(EVP_PKEY_CTX* ctx) {
    delete ctx_data(ctx);
    ctx->data = nullptr;
}

// Generation fails when the fail-keygen command was sent to this context; otherwise it installs
// fixed material (pub {1,2,3}, priv {4,5,6}, group 7), so every generated toy key is the same.
int generate_key(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    if (ctx_data(ctx)->fail_keygen) return 0;
    const evp_pkey_asn1_method* row = &toy_asn1_meth;
    evp_pkey_install_method(key, row, new toy_key{{1, 2, 3}, {4, 5, 6}, 7});
    return 1;
}

// Hashes pub followed by the digest, so verify needs only the public key to recompute the value.
bytes toy_signature(const EVP_PKEY* key, const std::uint8_t* digest, std::size_t digest_len) {
    bytes input = toy_of(key)->pub;
    input.insert(input.end(), digest, digest + digest_len);
    bytes out(32);
    evp_digest_oneshot(input.data(), input.size(), out.data(), nullptr, evp_sha256(), nullptr);
    return out;
}

// A null sig is a length query answering 32; otherwise the call refuses a buffer under 32 bytes or
// a key with no private part.
int sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* digest,
         std::size_t digest_len) {
    if (sig == nullptr) {
        *sig_len = 32;
        return 1;
    }
    if (*sig_len < 32 || toy_of(ctx->key)->priv.empty()) return 0;
    const bytes s = toy_signature(ctx->key, digest, digest_len);
    std::memcpy(sig, s.data(), s.size());
    *sig_len = s.size();
    return 1;
}

// Only an exact 32-byte match passes, so a longer or shorter sig always fails.
int verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* digest,
           std::size_t digest_len) {
    return bytes(sig, sig + sig_len) == toy_signature(ctx->key, digest, digest_len) ? 1 : 0;
}

// Copies the peer's public bytes, cut to *out_len, which also caps the reported length; with
// *out_len 2 and peer pub {1,2,3} the output is {1,2} and *out_len becomes 2.
int derive(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len) {
    if (ctx->peer_key == nullptr) return 0;
    const bytes& peer = toy_of(ctx->peer_key)->pub;
    if (out != nullptr) std::memcpy(out, peer.data(), std::min(*out_len, peer.size()));
    *out_len = std::min(*out_len, peer.size());
    return 1;
}

// Unknown commands return -2; PEER_KEY is accepted without storing anything.
int control(EVP_PKEY_CTX* ctx, int command, int /*int_arg*/, void* ptr_arg) {
    switch (command) {
    case evp_pkey_ctrl::MD: ctx_data(ctx)->md = static_cast<const EVP_MD*>(ptr_arg); return 1;
    case evp_pkey_ctrl::PEER_KEY: return 1;
    case TOY_CTRL_FAIL_KEYGEN: ctx_data(ctx)->fail_keygen = true; return 1;
    default: return -2;
    }
}

}  // namespace

const evp_pkey_asn1_method toy_asn1_meth = {
    .key_type_id = TOY_TYPE,
    .oid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xb2, 0x03, 0x01},
    .oid_len = sizeof(TOY_OID),
    .pem_str = "TOY",
    .info = "test key type",
    .decode_public_der = decode_public,
    .encode_public_der = encode_public,
    .compare_public = compare_public,
    .decode_private_der = decode_private,
    .encode_private_der = encode_private,
    .encode_private_der_with_public = encode_private_with_public,
    .max_output_size = max_output_size,
    .bits = bits,
    .params_missing = params_missing,
    .copy_params = copy_params,
    .compare_params = compare_params,
    .free_key = free_key,
};

const evp_pkey_method toy_pkey_meth = {
    .key_type_id = TOY_TYPE,
    .init = init,
    .copy = copy,
    .cleanup = cleanup,
    .generate_key = generate_key,
    .sign = sign,
    .verify = verify,
    .derive = derive,
    .control = control,
};

// The list is built once on first use; the built-in rows keep their order and the toy row comes
// last.
evp_pkey_asn1_list key_types_with_toy() {
    static const std::vector<const evp_pkey_asn1_method*> rows = [] {
        std::vector<const evp_pkey_asn1_method*> all(evp_pkey_asn1_methods().begin(), evp_pkey_asn1_methods().end());
        all.push_back(&toy_asn1_meth);
        return all;
    }();
    return rows;
}

evp_pkey_method_list tables_with_toy() {
    static const std::vector<const evp_pkey_method*> tables = [] {
        std::vector<const evp_pkey_method*> all(evp_pkey_methods().begin(), evp_pkey_methods().end());
        all.push_back(&toy_pkey_meth);
        return all;
    }();
    return tables;
}

EVP_PKEY* new_toy_key(const bytes& pub, const bytes& priv, std::uint8_t group) {
    EVP_PKEY* key = evp_pkey_new();
    evp_pkey_install_method(key, &toy_asn1_meth, new toy_key{pub, priv, group});
    return key;
}

const toy_key* toy_of(const EVP_PKEY* key) { return static_cast<const toy_key*>(key->key_data); }

// The HMAC row is installed with no key data, and the raw bytes are then set through the row's own
// setter.
EVP_PKEY* new_hmac_key(const bytes& raw) {
    EVP_PKEY* key = evp_pkey_new();
    evp_pkey_install_method(key, &hmac_asn1_meth, nullptr);
    hmac_asn1_meth.set_raw_private(key, raw.data(), raw.size(), nullptr, 0);
    return key;
}

// Unlike the test-local encode, a failing CBB initialisation also yields an empty result instead
// of an expectation failure.
bytes encode_with(int (*encoder)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    cbb_zero(&cbb);
    bytes out;
    if (cbb_init_growable(&cbb, 64) && encoder(&cbb, key)) out.assign(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

}  // namespace qel::lc::testing
