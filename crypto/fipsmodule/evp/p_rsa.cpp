// The RSA and RSA-PSS operation tables: per-context padding, digests, PSS salt length, OAEP label
// and key-generation settings, the restrictions an RSA-PSS key carries, and the choice of the RSA
// primitive for each padding mode.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/bn_extra/bn_extra.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/internal.h"
#include "qel_lc/rsa.h"

namespace qel::lc {

namespace {

namespace reason6 {
// Reason codes pushed onto the EVP error queue by put and QEL_LC_PUT_ERROR when a slot below
// refuses a setting or input.
constexpr int INVALID_PADDING_MODE = 109;
constexpr int KEYBITS_TOO_SMALL = 112;
constexpr int INVALID_MGF1_MD = 113;
constexpr int INVALID_OAEP_PARAMETERS = 115;
constexpr int INVALID_PSS_SALTLEN = 116;
constexpr int INVALID_PARAMETERS = 124;
constexpr int UNKNOWN_PADDING = 143;
constexpr int VALUE_MISSING = 144;
constexpr int DIGEST_RESTRICTED = 500;
constexpr int SALT_TOO_LONG = 501;
}  // namespace reason6

// Per-context state hung off ctx->data. It is allocated zeroed by rsa_init and released by
// free_data, which owns keygen_pubexp, scratch and oaep_label.
struct rsa_pkey_ctx {
    int keygen_bits;
    // Owned by the context; stays null until set through RSA_KEYGEN_PUBEXP or until key generation
    // fills in 65537.
    bignum* keygen_pubexp;
    int padding;
    // When null, sign, verify and verify_recover work in raw mode. The input is then the whole
    // payload for the RSA primitive, not a digest to be encoded.
    const EVP_MD* md;
    const EVP_MD* mgf1_md;
    // Either a byte count or one of the negative markers RSA_PSS_SALTLEN_AUTO and
    // RSA_PSS_SALTLEN_DIGEST.
    int salt_len;
    // -1 means unrestricted. rsa_pss_init copies the key's salt length here, and rsa_control then
    // refuses other digests, other MGF1 digests and shorter salts.
    int min_salt_len;
    // A key-size buffer made on first use by make_scratch and reused by later calls on the same
    // context.
    std::uint8_t* scratch;
    std::uint8_t* oaep_label;
    std::size_t oaep_label_len;
};

// These accessors assume rsa_init has run and, for rsa_of, that the context carries a key whose
// key_data is an RSA.
rsa_pkey_ctx* data_of(const EVP_PKEY_CTX* ctx) { return static_cast<rsa_pkey_ctx*>(ctx->data); }
RSA* rsa_of(const EVP_PKEY_CTX* ctx) { return static_cast<RSA*>(ctx->key->key_data); }
bool is_pss_ctx(const EVP_PKEY_CTX* ctx) { return ctx->methods->key_type_id == evp_pkey_type::RSA_PSS; }
// The block size that every output buffer in this table is checked against.
std::size_t key_size(const EVP_PKEY_CTX* ctx) { return static_cast<std::size_t>(evp_pkey_size(ctx->key)); }

// Always returns 0, so a refusal can push its reason and return in one statement.
int put(int reason_number) {
    QEL_LC_PUT_ERROR(lib::EVP, reason_number);
    return 0;
}

/**
 * The start of every slot that writes a block of the key size: a NULL output asks for the size
 * (1), a shorter buffer is refused (0); -1 means go on.
 */
int size_query(const EVP_PKEY_CTX* ctx, const std::uint8_t* out, std::size_t* out_len) {
    const std::size_t k = key_size(ctx);
    if (out == nullptr) {
        *out_len = k;
        return 1;
    }
    // For a 2048-bit key k is 256: a null out yields *out_len = 256 and 1, while *out_len = 200
    // pushes BUFFER_TOO_SMALL and yields 0.
    if (*out_len < k) return put(evp_reason::BUFFER_TOO_SMALL);
    return -1;
}

int rsa_init(EVP_PKEY_CTX* ctx) {
    // Zeroed memory leaves every pointer null and oaep_label_len 0. This is what free_data relies
    // on when it releases a partly built context.
    auto* data = static_cast<rsa_pkey_ctx*>(mem_zalloc(sizeof(rsa_pkey_ctx)));
    if (data == nullptr) return 0;
    data->keygen_bits = 2048;
    // A PSS context starts in PSS padding because rsa_control never lets it leave that mode.
    data->padding = is_pss_ctx(ctx) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    data->salt_len = RSA_PSS_SALTLEN_AUTO;
    data->min_salt_len = -1;
    ctx->data = data;
    return 1;
}

// Frees the three owned buffers and then the struct itself. It serves both cleanup and the failure
// path of rsa_copy.
void free_data(rsa_pkey_ctx* data) {
    bignum_free(data->keygen_pubexp);
    OPENSSL_free(data->scratch);
    OPENSSL_free(data->oaep_label);
    OPENSSL_free(data);
}

void rsa_cleanup(EVP_PKEY_CTX* ctx) {
    if (ctx->data == nullptr) return;
    free_data(data_of(ctx));
    // Clearing the pointer turns a second cleanup into a no-op.
    ctx->data = nullptr;
}

int rsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // The destination first gets fresh defaults and then takes the source's settings. scratch is
    // not copied; the destination makes its own on first use.
    if (!rsa_init(dst)) return 0;
    rsa_pkey_ctx* to = data_of(dst);
    const rsa_pkey_ctx* from = data_of(src);
    to->keygen_bits = from->keygen_bits;
    to->padding = from->padding;
    to->md = from->md;
    to->mgf1_md = from->mgf1_md;
    to->salt_len = from->salt_len;
    bool ok = true;
    // The exponent and the label are duplicated so that each context frees only what it owns.
    if (from->keygen_pubexp != nullptr) ok = (to->keygen_pubexp = bn_dup(from->keygen_pubexp)) != nullptr;
    if (ok && from->oaep_label != nullptr) {
        ok = (to->oaep_label = static_cast<std::uint8_t*>(mem_dup(from->oaep_label, from->oaep_label_len))) != nullptr;
        to->oaep_label_len = from->oaep_label_len;
    }
    if (!ok) {
        // Releases whatever was duplicated so far. Nulling dst->data keeps a later cleanup from
        // freeing it twice.
        free_data(to);
        dst->data = nullptr;
        return 0;
    }
    return 1;
}

int make_scratch(EVP_PKEY_CTX* ctx) {
    rsa_pkey_ctx* data = data_of(ctx);
    // The buffer is sized from the key at first use and then kept until free_data.
    if (data->scratch == nullptr) data->scratch = static_cast<std::uint8_t*>(OPENSSL_malloc(key_size(ctx)));
    return data->scratch != nullptr;
}

int rsa_generate_key_slot(EVP_PKEY_CTX* ctx, EVP_PKEY* key) {
    rsa_pkey_ctx* data = data_of(ctx);
    // The default exponent is stored in the context, so later generations on it reuse the same
    // bignum.
    if (data->keygen_pubexp == nullptr) {
        data->keygen_pubexp = bn_new();
        if (data->keygen_pubexp == nullptr || !bn_set_word(data->keygen_pubexp, 65537)) return 0;
    }
    RSA* rsa = rsa_new();
    if (rsa == nullptr) return 0;
    bn_progress_cb* cb = nullptr;
    // The progress wrapper exists only when the context has a callback; bn_progress_to_key_ctx
    // forwards to it with ctx.
    if (ctx->progress_callback != nullptr) {
        cb = bn_progress_cb_new();
        if (cb == nullptr) {
            rsa_free(rsa);
            return 0;
        }
        bn_progress_cb_set(cb, bn_progress_to_key_ctx, ctx);
    }
    int ok = rsa_generate_key(rsa, data->keygen_bits, data->keygen_pubexp, cb);
    // Freed as soon as generation ends, whether it succeeded or not; cb may be null here.
    bn_progress_cb_free(cb);
    if (ok && is_pss_ctx(ctx)) {
        // A PSS key carries the context's digest, MGF1 digest and salt length as its parameters
        // before it is assigned under the RSA_PSS type.
        ok = rsa_pss_params_create(data->md, data->mgf1_md, data->salt_len, &rsa->pss_params) &&
             evp_pkey_assign(key, evp_pkey_type::RSA_PSS, rsa);
    } else if (ok) {
        ok = evp_pkey_assign(key, evp_pkey_type::RSA, rsa);
    }
    if (!ok) {
        // A failed assignment leaves the key typed but without material: the key is not ours to keep.
        if (key->key_data == rsa) key->key_data = nullptr;
        rsa_free(rsa);
        return 0;
    }
    return 1;
}

int rsa_pss_init(EVP_PKEY_CTX* ctx) {
    // Serves as both sign_init and verify_init of the PSS table. A key without pss_params leaves
    // the context unrestricted.
    if (ctx->key == nullptr) return 0;
    const RSA* rsa = rsa_of(ctx);
    if (rsa->pss_params == nullptr) return 1;
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1_md = nullptr;
    int salt_len = 0;
    if (!rsa_pss_params_get_digests(rsa->pss_params, &md, &mgf1_md, &salt_len)) return 0;
    // EMSA-PSS needs room for the hash and two more bytes. For a 2048-bit key with SHA-256 this is
    // 256 - 32 - 2 = 222.
    long max_salt = static_cast<long>(key_size(ctx)) - static_cast<long>(EVP_MD_size(md)) - 2;
    // With a modulus of 8n+1 bits the encoded message is one byte shorter than k. A 2049-bit key
    // has k = 257, so with SHA-256 the limit stays 257 - 32 - 2 - 1 = 222.
    if ((rsa_modulus_bits(rsa) & 7) == 1) max_salt--;
    if (salt_len > max_salt) return put(reason6::SALT_TOO_LONG);
    rsa_pkey_ctx* data = data_of(ctx);
    data->md = md;
    data->mgf1_md = mgf1_md;
    data->salt_len = salt_len;
    // Setting min_salt_len switches on the checks in rsa_control that pin the digests and bound
    // the salt.
    data->min_salt_len = salt_len;
    return 1;
}

int rsa_sign(EVP_PKEY_CTX* ctx, std::uint8_t* sig, std::size_t* sig_len, const std::uint8_t* in, std::size_t in_len) {
    if (int done = size_query(ctx, sig, sig_len); done >= 0) return done;
    rsa_pkey_ctx* data = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    // With no digest, in is signed as given under the context padding, such as a caller-built
    // block under RSA_NO_PADDING.
    if (data->md == nullptr) return rsa_private_encrypt(rsa, sig_len, sig, *sig_len, in, in_len, data->padding);
    if (data->padding == RSA_PKCS1_PADDING) {
        unsigned out_len = 0;
        // in is the digest; rsa_sign_pkcs1 adds the DigestInfo for the digest's nid. Its unsigned
        // length is then widened into *sig_len.
        if (!rsa_sign_pkcs1(evp_md_nid(data->md), in, in_len, sig, &out_len, rsa)) return 0;
        *sig_len = out_len;
        return 1;
    }
    if (data->padding == RSA_PKCS1_PSS_PADDING) {
        return rsa_sign_pss(rsa, sig_len, sig, *sig_len, in, in_len, data->md, data->mgf1_md, data->salt_len);
    }
    // Any other padding with a digest set yields 0.
    return 0;
}

int rsa_verify(EVP_PKEY_CTX* ctx, const std::uint8_t* sig, std::size_t sig_len, const std::uint8_t* in,
               std::size_t in_len) {
    rsa_pkey_ctx* data = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    // There is no size query because verify writes no output.
    if (data->md != nullptr) {
        switch (data->padding) {
        case RSA_PKCS1_PADDING: return rsa_verify_pkcs1_entry(evp_md_nid(data->md), in, in_len, sig, sig_len, rsa);
        case RSA_PKCS1_PSS_PADDING:
            return rsa_verify_pss(rsa, in, in_len, data->md, data->mgf1_md, data->salt_len, sig, sig_len);
        default: return 0;
        }
    }
    // Raw mode recovers the signed block into scratch. It then demands the exact input length and
    // equal bytes, compared with mem_ct_compare.
    if (!make_scratch(ctx)) return 0;
    std::size_t opened = 0;
    if (!rsa_public_decrypt_entry(rsa, &opened, data->scratch, key_size(ctx), sig, sig_len, data->padding)) return 0;
    return opened == in_len && mem_ct_compare(data->scratch, in, in_len) == 0 ? 1 : 0;
}

int rsa_verify_recover(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* sig,
                       std::size_t sig_len) {
    const std::size_t k = key_size(ctx);
    if (int done = size_query(ctx, out, out_len); done >= 0) return done;
    rsa_pkey_ctx* data = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    if (data->md == nullptr) {
        return rsa_public_decrypt_entry(rsa, out_len, out, *out_len, sig, sig_len, data->padding);
    }
    // With a digest only PKCS #1 v1.5 can be recovered; the hash is pulled out of its DigestInfo.
    if (data->padding != RSA_PKCS1_PADDING) return 0;
    // Only the length of this zero hash matters, since the hash bytes are never compared. 64 bytes
    // cover digests up to SHA-512.
    static const std::uint8_t ZERO_HASH[64] = {};
    const std::size_t hash_len = EVP_MD_size(data->md);
    std::uint8_t* prefix = nullptr;
    std::size_t prefix_len = 0;
    int is_alloced = 0;
    // The prefix is built for a zero hash, so prefix_len - hash_len is the DigestInfo header. For
    // SHA-256 that is 19 of 51 bytes.
    if (!RSA_add_pkcs1_prefix(&prefix, &prefix_len, &is_alloced, evp_md_nid(data->md), ZERO_HASH, hash_len)) {
        return 0;
    }
    int ok = 0;
    std::size_t opened = 0;
    // The opened block must be exactly prefix_len long and start with the header. For SHA-256,
    // bytes 19..50 are then copied out as the hash.
    if (make_scratch(ctx) &&
        rsa_public_decrypt_entry(rsa, &opened, data->scratch, k, sig, sig_len, RSA_PKCS1_PADDING) &&
        opened == prefix_len && mem_ct_compare(data->scratch, prefix, prefix_len - hash_len) == 0) {
        std::memcpy(out, data->scratch + prefix_len - hash_len, hash_len);
        *out_len = hash_len;
        ok = 1;
    }
    // is_alloced reports whether RSA_add_pkcs1_prefix made a new buffer rather than pointing at
    // the zero hash.
    if (is_alloced) OPENSSL_free(prefix);
    return ok;
}

int rsa_encrypt(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* in,
                std::size_t in_len) {
    const std::size_t k = key_size(ctx);
    if (int done = size_query(ctx, out, out_len); done >= 0) return done;
    rsa_pkey_ctx* data = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    if (data->padding != RSA_PKCS1_OAEP_PADDING) {
        // Modes other than OAEP go straight to the RSA primitive with the context padding.
        return rsa_public_encrypt(rsa, out_len, out, *out_len, in, in_len, data->padding);
    }
    // OAEP is encoded here into a full k-byte block, using the label and digests held in the
    // context. The block is then raised as is under RSA_NO_PADDING.
    return make_scratch(ctx) &&
           oaep_encode(data->scratch, k, in, in_len, data->oaep_label, data->oaep_label_len, data->md, data->mgf1_md) &&
           rsa_public_encrypt(rsa, out_len, out, *out_len, data->scratch, k, RSA_NO_PADDING);
}

int rsa_decrypt(EVP_PKEY_CTX* ctx, std::uint8_t* out, std::size_t* out_len, const std::uint8_t* in,
                std::size_t in_len) {
    const std::size_t k = key_size(ctx);
    if (int done = size_query(ctx, out, out_len); done >= 0) return done;
    rsa_pkey_ctx* data = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    if (data->padding != RSA_PKCS1_OAEP_PADDING) {
        // Modes other than OAEP are removed by the RSA primitive itself.
        return rsa_private_decrypt(rsa, out_len, out, *out_len, in, in_len, data->padding);
    }
    std::size_t opened = 0;
    // The raw block is decrypted into scratch first. oaep_decode then checks it against the
    // context label and digests and writes the message into out.
    const int ok = make_scratch(ctx) &&
                   rsa_private_decrypt(rsa, &opened, data->scratch, k, in, in_len, RSA_NO_PADDING) &&
                   oaep_decode(out, out_len, *out_len, data->scratch, opened, data->oaep_label, data->oaep_label_len,
                               data->md, data->mgf1_md);
    // The decrypted block is secret; it must not stay in the context.
    if (data->scratch != nullptr) mem_cleanse(data->scratch, k);
    return ok;
}

bool same_digest(const EVP_MD* a, const EVP_MD* b) {
    // Compares by nid, so equal digests from separate objects match. A null on either side never
    // matches, so a restricted context cannot clear a digest.
    return a != nullptr && b != nullptr && evp_md_nid(a) == evp_md_nid(b);
}

// Returns 1 when a setting is applied, 0 when it is refused and -2 for an unknown command.
int rsa_control(EVP_PKEY_CTX* ctx, int command, int int_arg, void* ptr_arg) {
    rsa_pkey_ctx* data = data_of(ctx);
    const bool restricted = data->min_salt_len != -1;
    switch (command) {
    case evp_pkey_ctrl::MD: {
        const auto* md = static_cast<const EVP_MD*>(ptr_arg);
        // A digest would put sign and verify into digest mode, which raw padding cannot serve.
        if (data->padding == RSA_NO_PADDING && md != nullptr) return put(reason6::INVALID_OAEP_PARAMETERS);
        if (restricted && !same_digest(md, data->md)) return put(reason6::DIGEST_RESTRICTED);
        data->md = md;
        return 1;
    }
    case evp_pkey_ctrl::GET_MD: *static_cast<const EVP_MD**>(ptr_arg) = data->md; return 1;
    case evp_pkey_ctrl::RSA_PADDING: {
        const int mode = int_arg;
        if (mode != RSA_PKCS1_PADDING && mode != RSA_NO_PADDING && mode != RSA_PKCS1_OAEP_PADDING &&
            mode != RSA_PKCS1_PSS_PADDING) {
            return put(reason6::INVALID_PADDING_MODE);
        }
        if (mode == RSA_NO_PADDING && data->md != nullptr) {
            // Switching to no padding while a digest is set pushes two reasons before refusing.
            QEL_LC_PUT_ERROR(lib::EVP, reason6::INVALID_OAEP_PARAMETERS);
            return put(reason6::INVALID_PADDING_MODE);
        }
        // PSS is allowed only in sign or verify operations, and OAEP only in the crypt operations.
        if (mode == RSA_PKCS1_PSS_PADDING && (ctx->operation & (evp_pkey_op::SIGN | evp_pkey_op::VERIFY)) == 0) {
            return put(reason6::INVALID_PADDING_MODE);
        }
        if (mode == RSA_PKCS1_OAEP_PADDING && (ctx->operation & evp_pkey_op::TYPE_CRYPT) == 0) {
            return put(reason6::INVALID_PADDING_MODE);
        }
        // An RSA-PSS key signs and verifies with PSS only: never PKCS #1 v1.5, raw or OAEP.
        if (mode != RSA_PKCS1_PSS_PADDING && is_pss_ctx(ctx)) return put(reason6::INVALID_PADDING_MODE);
        // PSS and OAEP need a digest; SHA-1 fills in when none has been chosen yet.
        if ((mode == RSA_PKCS1_PSS_PADDING || mode == RSA_PKCS1_OAEP_PADDING) && data->md == nullptr) {
            data->md = evp_sha1();
        }
        data->padding = mode;
        return 1;
    }
    case evp_pkey_ctrl::RSA_GET_PADDING: *static_cast<int*>(ptr_arg) = data->padding; return 1;
    case evp_pkey_ctrl::RSA_PSS_SALTLEN: {
        if (data->padding != RSA_PKCS1_PSS_PADDING) return put(reason6::INVALID_PSS_SALTLEN);
        const int salt_len = int_arg;
        // Values below RSA_PSS_SALTLEN_AUTO are refused without pushing a reason.
        if (salt_len < RSA_PSS_SALTLEN_AUTO) return 0;
        if (restricted) {
            // RSA_PSS_SALTLEN_DIGEST means a salt as long as the hash, so the hash must reach the
            // key's minimum. With a minimum of 32, SHA-1's 20 bytes are refused.
            if (salt_len == RSA_PSS_SALTLEN_DIGEST &&
                (data->md == nullptr || static_cast<int>(EVP_MD_size(data->md)) < data->min_salt_len)) {
                return put(reason6::INVALID_PSS_SALTLEN);
            }
            // An explicit count below the key's minimum is refused; RSA_PSS_SALTLEN_AUTO passes
            // this check.
            if (salt_len >= 0 && salt_len < data->min_salt_len) return put(reason6::INVALID_PSS_SALTLEN);
        }
        data->salt_len = salt_len;
        return 1;
    }
    case evp_pkey_ctrl::RSA_GET_PSS_SALTLEN:
        if (data->padding != RSA_PKCS1_PSS_PADDING) return put(reason6::INVALID_PSS_SALTLEN);
        *static_cast<int*>(ptr_arg) = data->salt_len;
        return 1;
    case evp_pkey_ctrl::RSA_KEYGEN_BITS:
        if (int_arg < 256) return put(reason6::KEYBITS_TOO_SMALL);
        data->keygen_bits = int_arg;
        return 1;
    case evp_pkey_ctrl::RSA_KEYGEN_PUBEXP:
        // The context takes ownership of the bignum and frees any exponent it held before.
        if (ptr_arg == nullptr) return 0;
        bignum_free(data->keygen_pubexp);
        data->keygen_pubexp = static_cast<bignum*>(ptr_arg);
        return 1;
    case evp_pkey_ctrl::RSA_OAEP_MD:
        if (data->padding != RSA_PKCS1_OAEP_PADDING) return put(reason6::INVALID_OAEP_PARAMETERS);
        data->md = static_cast<const EVP_MD*>(ptr_arg);
        return 1;
    case evp_pkey_ctrl::RSA_GET_OAEP_MD:
        if (data->padding != RSA_PKCS1_OAEP_PADDING) return put(reason6::INVALID_OAEP_PARAMETERS);
        *static_cast<const EVP_MD**>(ptr_arg) = data->md;
        return 1;
    case evp_pkey_ctrl::RSA_MGF1_MD: {
        if (data->padding != RSA_PKCS1_OAEP_PADDING && data->padding != RSA_PKCS1_PSS_PADDING) {
            return put(reason6::INVALID_MGF1_MD);
        }
        const auto* md = static_cast<const EVP_MD*>(ptr_arg);
        if (restricted && !same_digest(md, data->mgf1_md)) return put(reason6::INVALID_MGF1_MD);
        data->mgf1_md = md;
        return 1;
    }
    case evp_pkey_ctrl::RSA_GET_MGF1_MD:
        if (data->padding != RSA_PKCS1_OAEP_PADDING && data->padding != RSA_PKCS1_PSS_PADDING) {
            return put(reason6::INVALID_MGF1_MD);
        }
        *static_cast<const EVP_MD**>(ptr_arg) = data->mgf1_md != nullptr ? data->mgf1_md : data->md;
        return 1;
    case evp_pkey_ctrl::RSA_OAEP_LABEL: {
        if (data->padding != RSA_PKCS1_OAEP_PADDING) return put(reason6::INVALID_OAEP_PARAMETERS);
        const auto* label = static_cast<const rsa_oaep_label*>(ptr_arg);
        // The context takes ownership of the label bytes and frees the label it held before.
        OPENSSL_free(data->oaep_label);
        data->oaep_label = label->bytes;
        data->oaep_label_len = label->length;
        return 1;
    }
    case evp_pkey_ctrl::RSA_GET_OAEP_LABEL:
        if (data->padding != RSA_PKCS1_OAEP_PADDING) return put(reason6::INVALID_OAEP_PARAMETERS);
        // The CBS is only a view into the context's label. It holds while the label is unchanged
        // and the context lives.
        cbs_init_view(static_cast<CBS*>(ptr_arg), data->oaep_label, data->oaep_label_len);
        return 1;
    default: QEL_LC_PUT_ERROR(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED); return -2;
    }
}

/** A base-10 number in 0..2147483647 that takes the whole text. */
bool parse_int(const char* text, int* out) {
    // The value is checked against INT_MAX after each digit, so "2147483648" fails on its last
    // digit without overflow. Signs and spaces fail the digit test.
    if (*text == '\0') return false;
    long long value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (!is_decimal_digit(static_cast<unsigned char>(*c))) return false;
        value = value * 10 + (*c - '0');
        if (value > INT_MAX) return false;
    }
    *out = static_cast<int>(value);
    return true;
}

int rsa_control_from_string(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    // Every name needs a value; a null one is refused before any name is looked at.
    if (value == nullptr) return put(reason6::VALUE_MISSING);
    if (std::strcmp(name, "rsa_padding_mode") == 0) {
        int mode = 0;
        if (std::strcmp(value, "pkcs1") == 0) {
            mode = RSA_PKCS1_PADDING;
        } else if (std::strcmp(value, "none") == 0) {
            mode = RSA_NO_PADDING;
        } else if (std::strcmp(value, "oeap") == 0 || std::strcmp(value, "oaep") == 0) {
            mode = RSA_PKCS1_OAEP_PADDING;
        } else if (std::strcmp(value, "pss") == 0) {
            mode = RSA_PKCS1_PSS_PADDING;
        } else {
            QEL_LC_PUT_ERROR(lib::EVP, reason6::UNKNOWN_PADDING);
            // An unknown padding word pushes UNKNOWN_PADDING and yields -2, the same as an unknown
            // command.
            return -2;
        }
        return evp_pkey_ctx_set_rsa_padding(ctx, mode);
    }
    if (std::strcmp(name, "rsa_pss_saltlen") == 0) {
        int salt_len = 0;
        // "-1" is taken as a word here. Any other negative fails parse_int, because '-' is not a
        // digit.
        if (std::strcmp(value, "digest") == 0 || std::strcmp(value, "-1") == 0) {
            salt_len = RSA_PSS_SALTLEN_DIGEST;
        } else if (!parse_int(value, &salt_len)) {
            QEL_LC_PUT_ERROR(lib::EVP, reason6::INVALID_PARAMETERS);
            return -2;
        }
        return evp_pkey_ctx_set_rsa_pss_saltlen(ctx, salt_len);
    }
    if (std::strcmp(name, "rsa_keygen_bits") == 0) {
        int bits = 0;
        // Zero is refused here, and values from 1 to 255 are then refused by rsa_control with
        // KEYBITS_TOO_SMALL.
        if (!parse_int(value, &bits) || bits == 0) {
            QEL_LC_PUT_ERROR(lib::EVP, reason6::INVALID_PARAMETERS);
            return -2;
        }
        return evp_pkey_ctx_set_rsa_keygen_bits(ctx, bits);
    }
    if (std::strcmp(name, "rsa_keygen_pubexp") == 0) {
        bignum* e = nullptr;
        if (!bn_from_text(&e, value)) return -2;
        const int r = evp_pkey_ctx_set_rsa_keygen_pubexp(ctx, e);
        // On success the context owns e; when the setter refuses, the bignum is still the caller's
        // and is freed here.
        if (r <= 0) bignum_free(e);
        return r;
    }
    if (std::strcmp(name, "rsa_mgf1_md") == 0) {
        // Looks the digest up by name and passes it on as an MGF1 command, allowed in both signing
        // and crypt operations.
        return evp_pkey_ctx_md(ctx, evp_pkey_op::TYPE_SIG | evp_pkey_op::TYPE_CRYPT, evp_pkey_ctrl::RSA_MGF1_MD, value);
    }
    if (std::strcmp(name, "rsa_oaep_md") == 0) {
        return evp_pkey_ctx_md(ctx, evp_pkey_op::TYPE_CRYPT, evp_pkey_ctrl::RSA_OAEP_MD, value);
    }
    if (std::strcmp(name, "rsa_oaep_label") == 0) {
        std::size_t length = 0;
        std::uint8_t* label = hex_decode(value, &length);
        // A null from hex_decode ends the call with 0.
        if (label == nullptr) return 0;
        const int r = evp_pkey_ctx_set0_rsa_oaep_label(ctx, label, length);
        // The decoded label passes to the context only when the setter succeeds; otherwise it is
        // freed here.
        if (r <= 0) OPENSSL_free(label);
        return r;
    }
    // Unknown names yield -2 without pushing a reason.
    return -2;
}

// The plain RSA table serves signing, verification, recovery and encryption, all over the same
// context state.
constexpr evp_pkey_method RSA_PKEY_METH = {
    .key_type_id = evp_pkey_type::RSA,
    .init = rsa_init,
    .copy = rsa_copy,
    .cleanup = rsa_cleanup,
    .generate_key = rsa_generate_key_slot,
    .sign = rsa_sign,
    .verify = rsa_verify,
    .verify_recover = rsa_verify_recover,
    .encrypt = rsa_encrypt,
    .decrypt = rsa_decrypt,
    .control = rsa_control,
    .control_from_string = rsa_control_from_string,
};

// The PSS table has no encrypt, decrypt or verify_recover slots. Its sign_init and verify_init
// apply the restrictions carried by the key.
constexpr evp_pkey_method RSA_PSS_PKEY_METH = {
    .key_type_id = evp_pkey_type::RSA_PSS,
    .init = rsa_init,
    .copy = rsa_copy,
    .cleanup = rsa_cleanup,
    .generate_key = rsa_generate_key_slot,
    .sign_init = rsa_pss_init,
    .sign = rsa_sign,
    .verify_init = rsa_pss_init,
    .verify = rsa_verify,
    .control = rsa_control,
    .control_from_string = rsa_control_from_string,
};

/** Refuses a context of another key type before the control channel sees it. */
int rsa_type_check(EVP_PKEY_CTX* ctx) {
    // A null context or method table passes this check and is left to evp_pkey_ctx_ctrl.
    if (ctx != nullptr && ctx->methods != nullptr && ctx->methods->key_type_id != evp_pkey_type::RSA &&
        ctx->methods->key_type_id != evp_pkey_type::RSA_PSS) {
        return put(evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    }
    return 1;
}

}  // namespace

const evp_pkey_method* evp_pkey_rsa_pkey_meth() { return &RSA_PKEY_METH; }
const evp_pkey_method* evp_pkey_rsa_pss_pkey_meth() { return &RSA_PSS_PKEY_METH; }

int evp_pkey_ctx_set_rsa_padding(EVP_PKEY_CTX* ctx, int padding) {
    if (!rsa_type_check(ctx)) return 0;
    // The operation filter is -1 here, unlike the setters below, and rsa_control checks PSS and
    // OAEP against the operation itself.
    return evp_pkey_ctx_ctrl(ctx, -1, -1, evp_pkey_ctrl::RSA_PADDING, padding, nullptr);
}

int evp_pkey_ctx_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int salt_len) {
    if (!rsa_type_check(ctx)) return 0;
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::SIGN | evp_pkey_op::VERIFY, evp_pkey_ctrl::RSA_PSS_SALTLEN, salt_len,
                             nullptr);
}

int evp_pkey_ctx_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits) {
    if (!rsa_type_check(ctx)) return 0;
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::KEYGEN, evp_pkey_ctrl::RSA_KEYGEN_BITS, bits, nullptr);
}

int evp_pkey_ctx_set_rsa_keygen_pubexp(EVP_PKEY_CTX* ctx, bignum* e) {
    if (!rsa_type_check(ctx)) return 0;
    // On success e belongs to the context; rsa_control frees any exponent it held before.
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::KEYGEN, evp_pkey_ctrl::RSA_KEYGEN_PUBEXP, 0, e);
}

int evp_pkey_ctx_set_rsa_mgf1_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    if (!rsa_type_check(ctx)) return 0;
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::TYPE_SIG | evp_pkey_op::TYPE_CRYPT, evp_pkey_ctrl::RSA_MGF1_MD, 0,
                             const_cast<EVP_MD*>(md));
}

int evp_pkey_ctx_set_rsa_oaep_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    if (!rsa_type_check(ctx)) return 0;
    return evp_pkey_ctx_ctrl(ctx, -1, evp_pkey_op::TYPE_CRYPT, evp_pkey_ctrl::RSA_OAEP_MD, 0, const_cast<EVP_MD*>(md));
}

int evp_pkey_ctx_set0_rsa_oaep_label(EVP_PKEY_CTX* ctx, std::uint8_t* label, std::size_t length) {
    if (!rsa_type_check(ctx)) return 0;
    // The pair lives only for this call. The context keeps the label pointer and, on success, owns
    // the bytes.
    rsa_oaep_label pair{label, length};
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::RSA, evp_pkey_op::TYPE_CRYPT, evp_pkey_ctrl::RSA_OAEP_LABEL, 0, &pair);
}

}  // namespace qel::lc
