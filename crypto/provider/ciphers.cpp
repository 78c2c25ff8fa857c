// AEAD ciphers: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 over the wrapper's AEAD keys, both
// for whole messages (the TLS 1.3 records) and for the TLS 1.2 record form that carries its
// 13-byte additional data, fixed IV and explicit nonce through parameters.
//
// The wrapper seals and opens whole messages, so a message's data comes in one update: the first
// data update seals or opens everything, and opening needs the tag before it. Nothing is released
// from a message that fails to open.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/provider/algorithms.h"
#include "crypto/provider/bridge.h"

namespace qel::lc::provider {

namespace {

using bridge::Aead;
using bridge::AEAD_NONCE_LEN;
using bridge::AEAD_TAG_LEN;
using bridge::AeadId;
using bridge::SecretBytes;

constexpr std::size_t TLS1_AAD_LEN = 13;        // sequence number, type, version, length
constexpr std::size_t GCM_FIXED_IV_LEN = 4;     // the implicit part of a TLS 1.2 GCM nonce
constexpr std::size_t GCM_EXPLICIT_IV_LEN = 8;  // the part sent in front of each record

// Where a message is opened: the wrapper opens the message with its tag right after it, in place.
// Kept from one message to the next, so that opening a record does not take fresh memory each
// time; wiped after every use, and released wiped. A copied context starts with room of its own.
struct OpeningRoom {
    SecretBytes bytes;
    OpeningRoom() = default;
    OpeningRoom(const OpeningRoom&) noexcept {}
    OpeningRoom& operator=(const OpeningRoom&) = delete;
};

struct CipherCtx {
    explicit CipherCtx(AeadId i) noexcept : id(i) {}
    CipherCtx(const CipherCtx&) = default;

    AeadId id;
    bool encrypting = true;
    std::shared_ptr<const Aead> aead;  // copies of a context share the immutable keyed AEAD
    std::array<std::uint8_t, AEAD_NONCE_LEN> iv{};
    bool iv_set = false;
    std::vector<std::uint8_t> aad;
    std::array<std::uint8_t, AEAD_TAG_LEN> tag{};
    bool tag_set = false;  // opening: the expected tag; sealing: the tag of the sealed message
    bool message_done = false;
    // The TLS 1.2 record form.
    bool tls_fixed_iv = false;
    std::array<std::uint8_t, TLS1_AAD_LEN> tls_aad{};
    bool tls_aad_set = false;
    std::size_t tls_payload = 0;
    OpeningRoom room;

    ~CipherCtx() {
        bridge::cleanse(iv);
        bridge::cleanse(tag);
    }
};

bool is_gcm(AeadId id) noexcept { return id != AeadId::ChaCha20Poly1305; }

void start_message(CipherCtx& c) noexcept {
    c.aad.clear();
    c.tag_set = false;
    c.message_done = false;
    c.tls_aad_set = false;
}

int cipher_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept;

int cipher_init(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                const OSSL_PARAM params[], bool encrypting) noexcept {
    if (ctx == nullptr) return 0;
    CipherCtx& c = *static_cast<CipherCtx*>(ctx);
    c.encrypting = encrypting;
    if (key != nullptr) {
        std::unique_ptr<Aead> made = Aead::make(c.id, octets(key, keylen));
        if (made == nullptr) return 0;
        c.aead = std::move(made);
        c.tls_fixed_iv = false;
    }
    if (iv != nullptr) {
        if (ivlen != AEAD_NONCE_LEN) return 0;
        std::memcpy(c.iv.data(), iv, AEAD_NONCE_LEN);
        c.iv_set = true;
    }
    start_message(c);
    return cipher_set_ctx_params(ctx, params);
}

int cipher_encrypt_init(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                        const OSSL_PARAM params[]) noexcept {
    return cipher_init(ctx, key, keylen, iv, ivlen, params, true);
}

int cipher_decrypt_init(void* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
                        const OSSL_PARAM params[]) noexcept {
    return cipher_init(ctx, key, keylen, iv, ivlen, params, false);
}

/** Records the 13-byte additional data of a TLS 1.2 record and corrects its length to the plaintext's. */
bool set_tls_aad(CipherCtx& c, const OSSL_PARAM* p) noexcept {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != TLS1_AAD_LEN || p->data == nullptr) return false;
    std::memcpy(c.tls_aad.data(), p->data, TLS1_AAD_LEN);
    std::size_t len = (std::size_t{c.tls_aad[11]} << 8) | c.tls_aad[12];
    // The length the record layer gives counts the explicit nonce of GCM, and, when opening, the tag.
    const std::size_t extra = (is_gcm(c.id) ? GCM_EXPLICIT_IV_LEN : 0) + (c.encrypting ? 0 : AEAD_TAG_LEN);
    if (len < extra) return false;
    len -= extra;
    c.tls_aad[11] = static_cast<std::uint8_t>(len >> 8);
    c.tls_aad[12] = static_cast<std::uint8_t>(len);
    c.tls_payload = len;
    c.tls_aad_set = true;
    return true;
}

bool set_fixed_iv(CipherCtx& c, const OSSL_PARAM* p) noexcept {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr) return false;
    // GCM takes the 4 implicit bytes; ChaCha20-Poly1305 its whole 12-byte IV.
    const std::size_t expected = is_gcm(c.id) ? GCM_FIXED_IV_LEN : AEAD_NONCE_LEN;
    if (p->data_size != expected) return false;
    std::memcpy(c.iv.data(), p->data, expected);
    c.iv_set = true;
    c.tls_fixed_iv = true;
    return true;
}

bool set_tag(CipherCtx& c, const OSSL_PARAM* p) noexcept {
    if (p->data_type != OSSL_PARAM_OCTET_STRING) return false;
    // Only full-length tags: a shorter one would weaken every message it checks.
    if (p->data_size != AEAD_TAG_LEN) return false;
    if (p->data == nullptr) return true;  // the tag length alone
    if (c.encrypting) return false;
    std::memcpy(c.tag.data(), p->data, AEAD_TAG_LEN);
    c.tag_set = true;
    return true;
}

int cipher_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    if (params == nullptr) return 1;
    CipherCtx& c = *static_cast<CipherCtx*>(ctx);
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN); p != nullptr) {
        std::size_t len = 0;
        if (OSSL_PARAM_get_size_t(p, &len) != 1 || len != AEAD_NONCE_LEN) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN); p != nullptr) {
        std::size_t len = 0;
        if (OSSL_PARAM_get_size_t(p, &len) != 1 || len != bridge::aead_key_len(c.id)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TAG); p != nullptr) {
        if (!set_tag(c, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED); p != nullptr) {
        if (!set_fixed_iv(c, p)) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD); p != nullptr) {
        if (!set_tls_aad(c, p)) return 0;
    }
    return 1;
}

/** One TLS 1.2 record, sealed or opened whole: `in` and `out` are the record's body with its nonce and tag. */
bool tls_record(CipherCtx& c, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                size_t inl) noexcept {
    c.tls_aad_set = false;  // one record per additional data
    const std::size_t eiv = is_gcm(c.id) ? GCM_EXPLICIT_IV_LEN : 0;
    if (c.aead == nullptr || !c.iv_set || out == nullptr || in == nullptr || outsize < inl) return false;
    if (inl != eiv + c.tls_payload + AEAD_TAG_LEN) return false;
    std::array<std::uint8_t, AEAD_NONCE_LEN> nonce = c.iv;
    if (is_gcm(c.id)) {
        // The explicit part is the record's sequence number when sealing, so it never repeats under
        // one key; opening takes what the peer sent.
        const unsigned char* explicit_iv = c.encrypting ? c.tls_aad.data() : in;
        std::memcpy(nonce.data() + GCM_FIXED_IV_LEN, explicit_iv, GCM_EXPLICIT_IV_LEN);
    } else {
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= c.tls_aad[i];
    }
    if (out != in) std::memmove(out + eiv, in + eiv, inl - eiv);
    if (c.encrypting) std::memcpy(out, nonce.data() + GCM_FIXED_IV_LEN, eiv);
    const std::span<std::uint8_t> body(out + eiv, c.tls_payload);
    bool ok = false;
    if (c.encrypting) {
        ok = c.aead->seal(nonce, c.tls_aad, body,
                          std::span<std::uint8_t, AEAD_TAG_LEN>(out + eiv + c.tls_payload, AEAD_TAG_LEN));
        *outl = inl;
    } else {
        ok = c.aead->open(nonce, c.tls_aad, {out + eiv, c.tls_payload + AEAD_TAG_LEN});
        *outl = c.tls_payload;
    }
    if (!ok) *outl = 0;
    return ok;
}

/** Seals or opens one whole message of `len` bytes at `out` (already holding the input). */
bool whole_message(CipherCtx& c, unsigned char* out, size_t len) noexcept {
    if (c.aead == nullptr || !c.iv_set || c.message_done) return false;
    c.message_done = true;
    if (c.encrypting) {
        c.tag_set = c.aead->seal(c.iv, c.aad, {out, len}, c.tag);
        return c.tag_set;
    }
    if (!c.tag_set) return false;
    // The message and its tag are copied in over what is there: the room is not cleared first.
    const std::size_t size = len + AEAD_TAG_LEN;
    SecretBytes& room = c.room.bytes;
    if (room.size() < size) {
        try {
            room.resize(size);  // grows only for a longer message than any before
        } catch (...) {
            return false;
        }
    }
    if (len != 0) std::memcpy(room.data(), out, len);
    std::memcpy(room.data() + len, c.tag.data(), AEAD_TAG_LEN);
    const bool ok = c.aead->open(c.iv, c.aad, {room.data(), size});
    if (len != 0) std::memcpy(out, room.data(), len);  // zeros when opening failed
    bridge::cleanse({room.data(), size});
    return ok;
}

int cipher_update(void* ctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                  size_t inl) noexcept {
    if (ctx == nullptr || outl == nullptr) return 0;
    CipherCtx& c = *static_cast<CipherCtx*>(ctx);
    *outl = 0;
    if (c.tls_aad_set) return tls_record(c, out, outl, outsize, in, inl) ? 1 : 0;
    if (c.tls_fixed_iv) return 0;  // the record form needs its additional data first
    if (in == nullptr && inl != 0) return 0;
    if (out == nullptr) {
        if (c.message_done) return 0;
        try {
            c.aad.insert(c.aad.end(), in, in + inl);
        } catch (...) {
            return 0;
        }
        return 1;
    }
    if (inl == 0) return 1;
    if (outsize < inl) return 0;
    // The TLS library seals and opens its records in place.
    if (out != in) std::memmove(out, in, inl);
    if (!whole_message(c, out, inl)) return 0;
    *outl = inl;
    return 1;
}

int cipher_final(void* ctx, unsigned char*, size_t* outl, size_t) noexcept {
    if (ctx == nullptr || outl == nullptr) return 0;
    CipherCtx& c = *static_cast<CipherCtx*>(ctx);
    *outl = 0;
    if (c.tls_fixed_iv) return 1;
    if (c.message_done) return c.encrypting || c.tag_set ? 1 : 0;
    // A message without data: only the additional data is authenticated.
    std::uint8_t none = 0;
    return whole_message(c, &none, 0) ? 1 : 0;
}

int cipher_cipher(void* ctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                  size_t inl) noexcept {
    if (ctx != nullptr && in == nullptr && out == nullptr) return cipher_final(ctx, out, outl, outsize);
    return cipher_update(ctx, out, outl, outsize, in, inl);
}

int cipher_get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
    if (ctx == nullptr) return 0;
    const CipherCtx& c = *static_cast<const CipherCtx*>(ctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, bridge::aead_key_len(c.id)) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, AEAD_NONCE_LEN) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, AEAD_TAG_LEN) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, AEAD_TAG_LEN) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAG);
    if (p != nullptr) {
        // Only the tag of a message this context has sealed, and only whole.
        if (!c.encrypting || !c.message_done || !c.tag_set || p->data_type != OSSL_PARAM_OCTET_STRING ||
            p->data_size < 1 || p->data_size > AEAD_TAG_LEN) {
            return 0;
        }
        if (OSSL_PARAM_set_octet_string(p, c.tag.data(), p->data_size) != 1) return 0;
    }
    return 1;
}

const OSSL_PARAM* cipher_gettable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

const OSSL_PARAM* cipher_settable_ctx_params(void*, void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
        OSSL_PARAM_END,
    };
    return TABLE;
}

const OSSL_PARAM* cipher_gettable_params(void*) noexcept {
    static const OSSL_PARAM TABLE[] = {
        OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
        OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
        OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
        OSSL_PARAM_END,
    };
    return TABLE;
}

int get_params(AeadId id, OSSL_PARAM params[]) noexcept {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    if (p != nullptr && OSSL_PARAM_set_uint(p, is_gcm(id) ? EVP_CIPH_GCM_MODE : EVP_CIPH_STREAM_CIPHER) != 1) {
        return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, bridge::aead_key_len(id)) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, AEAD_NONCE_LEN) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
    if (p != nullptr && OSSL_PARAM_set_size_t(p, 1) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD);
    if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CUSTOM_IV);
    if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
    return 1;
}

void cipher_free(void* ctx) noexcept { delete static_cast<CipherCtx*>(ctx); }

void* cipher_dup(void* ctx) noexcept {
    if (ctx == nullptr) return nullptr;
    try {
        return new CipherCtx(*static_cast<const CipherCtx*>(ctx));
    } catch (...) {
        return nullptr;
    }
}

template <AeadId ID>
void* cipher_new(void*) noexcept {
    return new (std::nothrow) CipherCtx(ID);
}

template <AeadId ID>
int cipher_get_params(OSSL_PARAM params[]) noexcept {
    return get_params(ID, params);
}

template <AeadId ID>
const OSSL_DISPATCH CIPHER_FUNCTIONS[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<void (*)()>(cipher_new<ID>)},
    {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<void (*)()>(cipher_dup)},
    {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<void (*)()>(cipher_free)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<void (*)()>(cipher_encrypt_init)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<void (*)()>(cipher_decrypt_init)},
    {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<void (*)()>(cipher_update)},
    {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<void (*)()>(cipher_final)},
    {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<void (*)()>(cipher_cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<void (*)()>(cipher_get_params<ID>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(cipher_gettable_params)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(cipher_get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<void (*)()>(cipher_set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(cipher_gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(cipher_settable_ctx_params)},
    {0, nullptr},
};

}  // namespace

const OSSL_ALGORITHM CIPHERS[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", PROPERTIES, CIPHER_FUNCTIONS<AeadId::Aes128Gcm>,
     "AES-128-GCM"},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", PROPERTIES, CIPHER_FUNCTIONS<AeadId::Aes256Gcm>,
     "AES-256-GCM"},
    {"ChaCha20-Poly1305", PROPERTIES, CIPHER_FUNCTIONS<AeadId::ChaCha20Poly1305>, "ChaCha20-Poly1305"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel::lc::provider
