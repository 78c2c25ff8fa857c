// The AES-GCM AEADs: plain AES-128/256-GCM and, per key size, the TLS 1.2 and TLS 1.3 record
// variants whose sealing refuses a nonce counter that repeats or goes back. All share one key
// state, one sealing core and one opening operation over the GCM engine.

#include <cstring>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/cipher/gcm.h"
#include "crypto/internal.h"
#include "qel_lc/aead.h"

namespace qel::lc {

// Expands the key with the implementation picked by aes_choose. It optionally derives the GCM key
// from the schedule and optionally hands out the single-block encrypt function. It returns that
// implementation's ctr32 function, which may be null; gcm_crypt then falls back to block-by-block
// processing.
aes_ctr32_fn aes_ctr_set_key(aes_key_schedule* schedule, gcm_key* gcm, aes_block_fn* block_slot,
                             const std::uint8_t* key, std::size_t key_bytes) {
    QEL_LC_ASSERT(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
    const aes_impl* aes = aes_choose().impl;
    aes->set_encrypt_key(key, static_cast<unsigned>(key_bytes * 8), schedule);
    if (gcm != nullptr) gcm_key_setup(gcm, schedule, aes->encrypt_block, aes->aesni ? 1 : 0);
    if (block_slot != nullptr) *block_slot = aes->encrypt_block;
    return aes->ctr32;
}

namespace {

// Key material shared by all three variants: the expanded AES key, the GCM key derived from it,
// and the counter-mode function, which is null when the implementation has none.
struct aes_gcm_state {
    aes_key_schedule schedule;
    gcm_key gcm;
    aes_ctr32_fn ctr32;
};

// base comes first, so state_of<aes_gcm_state> on a TLS context sees the shared key state.
// min_counter is the lowest nonce counter that the next seal accepts.
struct aes_gcm_tls12_state {
    aes_gcm_state base;
    std::uint64_t min_counter;
};

// counter_mask holds the first sealed nonce's counter value, which is XORed out of later nonces.
// awaiting_first stays set until a seal records that value.
struct aes_gcm_tls13_state {
    aes_gcm_state base;
    std::uint64_t min_counter;
    std::uint64_t counter_mask;
    std::uint8_t awaiting_first;
};

// Fixes these field offsets at compile time. Reordering or resizing the fields before them breaks
// the build.
static_assert(offsetof(aes_gcm_state, gcm) == 248 && offsetof(aes_gcm_state, ctr32) == 536);
static_assert(sizeof(aes_gcm_tls12_state) <= EVP_AEAD_MAX_STATE && sizeof(aes_gcm_tls13_state) <= EVP_AEAD_MAX_STATE,
              "every AES-GCM state fits the AEAD context");
static_assert(offsetof(aes_gcm_tls13_state, awaiting_first) == 560);

// Views the context's opaque bytes as a variant state. The caller must choose the T that matches
// the context's descriptor.
template <typename T>
T* state_of(EVP_AEAD_CTX* ctx) {
    return reinterpret_cast<T*>(ctx->state.opaque);
}

template <typename T>
const T* state_of(const EVP_AEAD_CTX* ctx) {
    return reinterpret_cast<const T*>(ctx->state.opaque);
}

// Accepts 16-, 24- or 32-byte keys. A tag_len of 0 selects the full 16-byte tag, and anything
// above 16 is refused. Example: tag_len 12 is stored as ctx->tag_len = 12 and used by every seal
// and open.
int aes_gcm_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
    const std::size_t bits = key_len * 8;
    if (bits != 128 && bits != 192 && bits != 256) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_KEY_LENGTH);
        return 0;
    }
    if (tag_len == 0) tag_len = 16;
    if (tag_len > 16) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::TAG_TOO_LARGE);
        return 0;
    }
    auto* state = state_of<aes_gcm_state>(ctx);
    state->ctr32 = aes_ctr_set_key(&state->schedule, &state->gcm, nullptr, key, key_len);
    ctx->tag_len = static_cast<std::uint8_t>(tag_len);
    return 1;
}

int aes_gcm_tls12_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
    // The counter is reset before the shared init, so the first seal accepts any counter except
    // the all-ones value.
    state_of<aes_gcm_tls12_state>(ctx)->min_counter = 0;
    return aes_gcm_init(ctx, key, key_len, tag_len);
}

int aes_gcm_tls13_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
    auto* state = state_of<aes_gcm_tls13_state>(ctx);
    // The next seal records its counter as the mask instead of checking it.
    state->awaiting_first = 1;
    state->min_counter = 0;
    return aes_gcm_init(ctx, key, key_len, tag_len);
}

// Nothing to release, because all state lives in the context's fixed opaque bytes.
void aes_gcm_cleanup(EVP_AEAD_CTX*) {}

// Runs the message through the engine; 0 only when a GCM length limit is exceeded.
int gcm_crypt(gcm_context* gcm, const aes_gcm_state* state, bool encrypt, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len) {
    // Uses the bulk counter-mode function when the chosen AES implementation provides one.
    if (state->ctr32 != nullptr) {
        return encrypt ? gcm_encrypt_ctr32(gcm, &state->schedule, in, out, len, state->ctr32)
                       : gcm_decrypt_ctr32(gcm, &state->schedule, in, out, len, state->ctr32);
    }
    return encrypt ? gcm_encrypt_by_block(gcm, &state->schedule, in, out, len)
                   : gcm_decrypt_by_block(gcm, &state->schedule, in, out, len);
}

// Each message starts from a zeroed context holding its own copy of the key's GCM state. The
// stored key state is only read, so messages sealed or opened with one context do not affect each
// other.
void start_message(gcm_context* gcm, const aes_gcm_state* state, const std::uint8_t* nonce, std::size_t nonce_len) {
    std::memset(gcm, 0, sizeof(*gcm));
    std::memcpy(&gcm->key_copy, &state->gcm, sizeof(gcm->key_copy));
    gcm_set_nonce(gcm, &state->schedule, nonce, nonce_len);
}

int aes_gcm_seal_core(const aes_gcm_state* state, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                      std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                      const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                      std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len, std::size_t tag_len) {
    // Steps: check tag room, check the nonce, absorb the AAD, encrypt in, encrypt extra_in into
    // the start of out_tag, then place the tag after those bytes. Example: extra_in_len 5 with
    // tag_len 16 gives encrypted extra bytes in out_tag[0,5), the tag in out_tag[5,21), and
    // *out_tag_len = 21.
    if (!aead_check_tag_room(extra_in_len, tag_len, max_out_tag_len)) return 0;
    if (nonce_len == 0) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_NONCE_SIZE);
        return 0;
    }
    gcm_context gcm;
    start_message(&gcm, state, nonce, nonce_len);
    // Short-circuits at the first step that hits a GCM length limit. Empty AAD or empty extra
    // input skips that step.
    int ok = (ad_len == 0 || gcm_absorb_aad(&gcm, ad, ad_len)) && gcm_crypt(&gcm, state, true, in, out, in_len) &&
             (extra_in_len == 0 || gcm_crypt(&gcm, state, true, extra_in, out_tag, extra_in_len));
    if (ok) {
        gcm_compute_tag(&gcm, out_tag + extra_in_len, tag_len);
        *out_tag_len = extra_in_len + tag_len;
    }
    // The per-message context is wiped on success and on failure.
    mem_cleanse(&gcm, sizeof(gcm));
    return ok ? 1 : 0;
}

int aes_gcm_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                          std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                          const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                          std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
    return aes_gcm_seal_core(state_of<aes_gcm_state>(ctx), out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len,
                             in, in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

// Reads nonce bytes 4..11 as a big-endian 64-bit integer and ignores the first four bytes.
// Example: a nonce whose last byte is 0x05 and whose other bytes are zero gives 5.
std::uint64_t nonce_counter(const std::uint8_t* nonce) {
    std::uint64_t v = 0;
    for (int i = 4; i < 12; ++i) v = (v << 8) | nonce[i];
    return v;
}

// The TLS states are written while sealing: a TLS context belongs to one thread, one direction.
int aes_gcm_tls12_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                                std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                                std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                                const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* ad,
                                std::size_t ad_len) {
    auto* state = const_cast<aes_gcm_tls12_state*>(state_of<aes_gcm_tls12_state>(ctx));
    if (nonce_len != 12) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::UNSUPPORTED_NONCE_SIZE);
        return 0;
    }
    const std::uint64_t counter = nonce_counter(nonce);
    // The all-ones counter is refused because counter + 1 would wrap min_counter to 0. Example:
    // with min_counter 7, counter 7 is accepted and the minimum becomes 8; afterwards 6 or 7 is
    // refused.
    if (counter == ~std::uint64_t{0} || counter < state->min_counter) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_NONCE);
        return 0;
    }
    // The minimum advances before sealing runs, so a counter is used up even if the seal then
    // fails.
    state->min_counter = counter + 1;
    return aes_gcm_seal_core(&state->base, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in, in_len,
                             extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

int aes_gcm_tls13_seal_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                                std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                                std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                                const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* ad,
                                std::size_t ad_len) {
    auto* state = const_cast<aes_gcm_tls13_state*>(state_of<aes_gcm_tls13_state>(ctx));
    if (nonce_len != 12) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::UNSUPPORTED_NONCE_SIZE);
        return 0;
    }
    const std::uint64_t value = nonce_counter(nonce);
    std::uint64_t counter;
    // The first seal records its counter value as the mask and counts as counter 0. Later seals
    // XOR the mask out. Example: first nonce counter 0x1234 gives mask 0x1234 and counter 0. Next,
    // 0x1235 gives counter 1. Repeating 0x1234 gives 0, which is below the minimum of 2 and is
    // refused.
    if (state->awaiting_first) {
        state->counter_mask = value;
        state->awaiting_first = 0;
        counter = 0;
    } else {
        counter = value ^ state->counter_mask;
        // An unmasked all-ones counter is refused so that counter + 1 cannot wrap.
        if (counter == ~std::uint64_t{0}) {
            QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_NONCE);
            return 0;
        }
    }
    if (counter < state->min_counter) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_NONCE);
        return 0;
    }
    state->min_counter = counter + 1;
    return aes_gcm_seal_core(&state->base, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in, in_len,
                             extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

int aes_gcm_open_detached(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, std::size_t nonce_len,
                          const std::uint8_t* in, std::size_t in_len, const std::uint8_t* in_tag,
                          std::size_t in_tag_len, const std::uint8_t* ad, std::size_t ad_len) {
    // Any non-zero nonce length is accepted here, unlike the 12-byte rule for TLS sealing. Opening
    // reads and writes no counter state, so all variants share this function.
    if (nonce_len == 0) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::INVALID_NONCE_SIZE);
        return 0;
    }
    // Only a tag of exactly the configured length is checked. A tag of any other length fails
    // before any plaintext is written.
    if (in_tag_len != ctx->tag_len) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_DECRYPT);
        return 0;
    }
    const auto* state = state_of<aes_gcm_state>(ctx);
    gcm_context gcm;
    start_message(&gcm, state, nonce, nonce_len);
    // Plaintext is written to out before the tag is checked. The tag comparison runs in constant
    // time, and aead.cpp clears out when this returns 0.
    int ok = gcm_absorb_aad(&gcm, ad, ad_len) && gcm_crypt(&gcm, state, false, in, out, in_len);
    if (ok) {
        // 16 bytes holds the largest tag that init allows.
        std::uint8_t tag[16];
        gcm_compute_tag(&gcm, tag, ctx->tag_len);
        if (mem_ct_compare(tag, in_tag, ctx->tag_len) != 0) {
            QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::BAD_DECRYPT);
            ok = 0;
        }
        mem_cleanse(tag, sizeof(tag));
    }
    mem_cleanse(&gcm, sizeof(gcm));
    return ok;
}

// Writes SEQUENCE { version 1, min_counter, counter_mask, awaiting_first as BOOLEAN }. Any builder
// failure is reported as an allocation failure.
int aes_gcm_tls13_state_to_der(const EVP_AEAD_CTX* ctx, CBB* cbb) {
    const auto* state = state_of<aes_gcm_tls13_state>(ctx);
    CBB seq;
    if (!cbb_add_child(cbb, &seq, CBS_ASN1_SEQUENCE) || !cbb_add_der_integer_u64(&seq, 1) ||
        !cbb_add_der_integer_u64(&seq, state->min_counter) || !cbb_add_der_integer_u64(&seq, state->counter_mask) ||
        !cbb_add_der_boolean(&seq, state->awaiting_first ? 1 : 0)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, reason::ALLOCATION_FAILED);
        return 0;
    }
    return CBB_flush(cbb);
}

// Reads the layout written by aes_gcm_tls13_state_to_der and refuses a missing sequence or any
// version other than 1. Each field is stored as soon as it has been read.
int aes_gcm_tls13_state_from_der(EVP_AEAD_CTX* ctx, CBS* cbs) {
    auto* state = state_of<aes_gcm_tls13_state>(ctx);
    CBS seq;
    std::uint64_t version = 0, min_counter = 0, mask = 0;
    int awaiting = 0;
    if (!cbs_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !cbs_get_der_integer_u64(&seq, &version) || version != 1) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::SERIALIZATION_INVALID_EVP_AEAD_CTX);
        return 0;
    }
    if (!cbs_get_der_integer_u64(&seq, &min_counter)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::SERIALIZATION_INVALID_EVP_AEAD_CTX);
        return 0;
    }
    state->min_counter = min_counter;
    if (!cbs_get_der_integer_u64(&seq, &mask)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::SERIALIZATION_INVALID_EVP_AEAD_CTX);
        return 0;
    }
    state->counter_mask = mask;
    if (!cbs_get_der_boolean(&seq, &awaiting)) {
        QEL_LC_PUT_ERROR(lib::CIPHER, cipher_reason::SERIALIZATION_INVALID_EVP_AEAD_CTX);
        return 0;
    }
    state->awaiting_first = awaiting ? 1 : 0;
    return 1;
}

enum class variant { PLAIN, TLS12, TLS13 };

// Fills the fields common to all variants. Only PLAIN gets copy_state, and only TLS13 gets DER
// state serialization. The TLS variants differ from PLAIN only in init and seal_detached, which
// keep their counter state.
void fill(EVP_AEAD* aead, std::uint8_t key_length, std::uint16_t id, variant v) {
    std::memset(aead, 0, sizeof(*aead));
    aead->key_length = key_length;
    aead->nonce_length = 12;
    aead->overhead = 16;
    aead->max_tag_length = 16;
    aead->aead_id = id;
    aead->supports_extra_input = 1;
    aead->cleanup = aes_gcm_cleanup;
    aead->open_detached = aes_gcm_open_detached;
    switch (v) {
    case variant::PLAIN:
        aead->init = aes_gcm_init;
        aead->seal_detached = aes_gcm_seal_detached;
        aead->copy_state = aead_state_copy;
        break;
    case variant::TLS12:
        aead->init = aes_gcm_tls12_init;
        aead->seal_detached = aes_gcm_tls12_seal_detached;
        break;
    case variant::TLS13:
        aead->init = aes_gcm_tls13_init;
        aead->seal_detached = aes_gcm_tls13_seal_detached;
        aead->state_to_der = aes_gcm_tls13_state_to_der;
        aead->state_from_der = aes_gcm_tls13_state_from_der;
        break;
    }
}

// Each use defines a static descriptor, its once-guard and a function that fills the descriptor
// for the given key length, ID and variant.
#define QEL_AES_GCM_GETTER(NAME, KEY_LENGTH, ID, VARIANT) \
    EVP_AEAD g_##NAME;                                    \
    once_guard g_##NAME##_once = QEL_LC_ONCE_INIT;        \
    void NAME##_init() { fill(&g_##NAME, KEY_LENGTH, ID, VARIANT); }

QEL_AES_GCM_GETTER(aes_128_gcm, 16, 16, variant::PLAIN)
QEL_AES_GCM_GETTER(aes_256_gcm, 32, 18, variant::PLAIN)
QEL_AES_GCM_GETTER(aes_128_gcm_tls12, 16, 21, variant::TLS12)
QEL_AES_GCM_GETTER(aes_256_gcm_tls12, 32, 22, variant::TLS12)
QEL_AES_GCM_GETTER(aes_128_gcm_tls13, 16, 23, variant::TLS13)
QEL_AES_GCM_GETTER(aes_256_gcm_tls13, 32, 24, variant::TLS13)

}  // namespace

// The public getter fills its descriptor exactly once through crypto_run_once and then returns the
// address of the shared static descriptor.
#define QEL_AES_GCM_PUBLIC(NAME)                        \
    const EVP_AEAD* aead_##NAME() {                     \
        crypto_run_once(&g_##NAME##_once, NAME##_init); \
        return &g_##NAME;                               \
    }

QEL_AES_GCM_PUBLIC(aes_128_gcm)
QEL_AES_GCM_PUBLIC(aes_256_gcm)
QEL_AES_GCM_PUBLIC(aes_128_gcm_tls12)
QEL_AES_GCM_PUBLIC(aes_256_gcm_tls12)
QEL_AES_GCM_PUBLIC(aes_128_gcm_tls13)
QEL_AES_GCM_PUBLIC(aes_256_gcm_tls13)

}  // namespace qel::lc
