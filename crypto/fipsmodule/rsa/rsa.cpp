// The RSA key object: creation, sharing and release, size queries, the three key checks and the
// public-key operation.

#include <climits>
#include <cstring>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"
#include "qel_lc/evp.h"

namespace qel::lc {

namespace {

// Creates, shares and releases RSA key objects, reports their size and validates them. Each key is
// allocated zeroed and given a method table; the shared default table is all zero, so any hook it
// lacks falls back to the built-in code here. The checks build on each other.
// rsa_check_public_part tests n and e. rsa_check_consistency classifies which components are
// present and adds the algebraic checks on p, q and the CRT values. rsa_check_strict adds
// small-prime, primality and sign/verify tests. The modulus Montgomery context is built on the
// first public exponentiation under the key's lock, and rsa_drop_cached_values discards it with
// the other cached state.
once_guard g_default_method_once = QEL_LC_ONCE_INIT;
rsa_method g_default_method;

// Zeroing leaves every hook null and the flags at 0, so keys using this table always take the
// built-in paths.
void default_method_init() { std::memset(&g_default_method, 0, sizeof(g_default_method)); }

// The product of the 132 odd primes 3 ... 751, against which the strict check tests n.
once_guard g_small_primes_once = QEL_LC_ONCE_INIT;
bn_word g_small_primes_words[17];
bignum g_small_primes_product;

// Runs once through g_small_primes_once, so rsa_check_strict must trigger it before reading
// g_small_primes_product.
void small_primes_product_init() {
    bn_word product[17] = {1};
    for (bn_word candidate = 3; candidate <= 751; candidate += 2) {
        bool prime = true;
        // Trial division by odd f while f*f <= candidate. For 9, f=3 divides, so 9 is skipped. For
        // 3, the loop body never runs (9 > 3), so 3 counts as prime.
        for (bn_word f = 3; f * f <= candidate; f += 2) {
            if (candidate % f == 0) {
                prime = false;
                break;
            }
        }
        if (prime) bn_words_mul_word(product, product, 17, candidate);
    }
    // The local product is copied into static storage because the bignum wraps those words
    // directly rather than owning a copy.
    std::memcpy(g_small_primes_words, product, sizeof(product));
    bn_set_static_words(&g_small_primes_product, g_small_primes_words, 17);
}

/** The four shapes of key material a check accepts; 0 for any other combination. */
enum class key_shape { invalid, public_only, private_no_primes, private_with_primes, private_with_crt };

// Accepts exactly four layouts. An example of each: n,e gives public_only; n,d gives
// private_no_primes; n,e,d,p,q gives private_with_primes; and that plus all three CRT values gives
// private_with_crt. A partial set such as p without q, or dmp1 alone, is invalid.
key_shape classify(const RSA* key) {
    if (key->n == nullptr) return key_shape::invalid;
    const bool has_e = key->e != nullptr, has_d = key->d != nullptr;
    const bool has_p = key->p != nullptr, has_q = key->q != nullptr;
    const bool has_dmp1 = key->dmp1 != nullptr, has_dmq1 = key->dmq1 != nullptr, has_iqmp = key->iqmp != nullptr;
    const bool any_crt = has_dmp1 || has_dmq1 || has_iqmp;
    const bool all_crt = has_dmp1 && has_dmq1 && has_iqmp;
    if (!has_d) {
        // Without d, p, q and the CRT values must all be absent, and e must be present.
        return has_e && !has_p && !has_q && !any_crt ? key_shape::public_only : key_shape::invalid;
    }
    if (!has_p && !has_q && !any_crt) return key_shape::private_no_primes;
    if (!has_e || !has_p || !has_q) return key_shape::invalid;
    if (!any_crt) return key_shape::private_with_primes;
    return all_crt ? key_shape::private_with_crt : key_shape::invalid;
}

/** r = (a * b) mod m with the constant-time product and division. */
int mod_mul_consttime(bignum* r, const bignum* a, const bignum* b, const bignum* m, BN_CTX* ctx) {
    bn_ctx_start(ctx);
    bignum* product = bn_ctx_get(ctx);
    // The product comes from the context frame, so the pop releases it on success and failure
    // alike.
    const int ok = product != nullptr && bn_multiply_consttime(product, a, b, ctx) &&
                   bn_div_consttime(nullptr, r, product, m, BN_num_bits(m), ctx);
    BN_STACK_pop(ctx);
    return ok;
}

// Called only for the two shapes with p and q. Worked example: p=5, q=11, n=55, e=3, d=27. Then
// d*e=81, with 81 mod 4 = 1 and 81 mod 10 = 1. Also dmp1 = 27 mod 4 = 3 and dmq1 = 27 mod 10 = 7.
// With iqmp=1, 11*1 mod 5 = 1, so every step passes.
int check_with_primes(const RSA* key, key_shape shape) {
    if (!rsa_check_public_part(key)) return 0;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
        return 0;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* product = bn_ctx_get(ctx);
    bignum* pm1 = bn_ctx_get(ctx);
    bignum* qm1 = bn_ctx_get(ctx);
    bignum* de = bn_ctx_get(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
        goto out;
    }
    // Bounding p and q by n before multiplying keeps the operands no wider than n.
    if (BN_is_negative(key->p) || BN_is_negative(key->q) || BN_cmp(key->p, key->n) >= 0 ||
        BN_cmp(key->q, key->n) >= 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        goto out;
    }
    if (!bn_multiply(product, key->p, key->q, ctx)) {
        QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
        goto out;
    }
    if (BN_cmp(product, key->n) != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::N_NOT_EQUAL_P_Q);
        goto out;
    }
    // The congruence is tested separately modulo p-1 and q-1, so d*e need only be 1 modulo each,
    // not modulo (p-1)(q-1).
    if (bn_copy(pm1, key->p) == nullptr || !bn_sub_word(pm1, 1) || bn_copy(qm1, key->q) == nullptr ||
        !bn_sub_word(qm1, 1) || !bn_multiply_consttime(de, key->d, key->e, ctx)) {
        QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
        goto out;
    }
    {
        // d * e may be far wider than p - 1; the division keeps the public bit count of p - 1.
        int de_ok = 1;
        if (!bn_div_consttime(nullptr, t, de, pm1, BN_num_bits(pm1), ctx)) {
            QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
            goto out;
        }
        // Results are accumulated with &= so both remainders are always computed before deciding.
        de_ok &= bn_is_one(t);
        if (!bn_div_consttime(nullptr, t, de, qm1, BN_num_bits(qm1), ctx)) {
            QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
            goto out;
        }
        de_ok &= bn_is_one(t);
        if (!de_ok) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::D_E_NOT_CONGRUENT_TO_1);
            goto out;
        }
    }
    if (shape == key_shape::private_with_primes) {
        ok = 1;
        goto out;
    }
    {
        int crt_ok = 1;
        if (!bn_div_consttime(nullptr, t, key->d, pm1, BN_num_bits(pm1), ctx)) {
            QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
            goto out;
        }
        crt_ok &= BN_cmp(t, key->dmp1) == 0;
        if (!bn_div_consttime(nullptr, t, key->d, qm1, BN_num_bits(qm1), ctx)) {
            QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
            goto out;
        }
        crt_ok &= BN_cmp(t, key->dmq1) == 0;
        // iqmp must lie in [0, p) before q*iqmp mod p is tested for 1, which confirms it is the
        // inverse of q modulo p.
        crt_ok &= !BN_is_negative(key->iqmp) && BN_cmp(key->iqmp, key->p) < 0;
        if (crt_ok) {
            if (!mod_mul_consttime(t, key->q, key->iqmp, key->p, ctx)) {
                QEL_LC_PUT_ERROR(lib::RSA, lib::BN);
                goto out;
            }
            crt_ok &= bn_is_one(t);
        }
        if (!crt_ok) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::CRT_VALUES_INCORRECT);
            goto out;
        }
    }
    ok = 1;
// Every exit after the context is created comes here, so the frame is popped before the context is
// freed.
out:
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

}  // namespace

const rsa_method* rsa_default_method() {
    crypto_run_once(&g_default_method_once, default_method_init);
    return &g_default_method;
}

RSA* rsa_new() { return rsa_new_with_method(nullptr); }

// source, when non-null, points at storage holding an rsa_method pointer, which is copied out
// bytewise. A null source or a null stored pointer selects the default table.
RSA* rsa_new_with_method(const void* source) {
    auto* key = static_cast<RSA*>(mem_zalloc(sizeof(RSA)));
    if (key == nullptr) return nullptr;
    const rsa_method* method = nullptr;
    if (source != nullptr) std::memcpy(&method, source, sizeof(method));
    key->method = method != nullptr ? method : rsa_default_method();
    key->ref_count = 1;
    // The key starts with the method's flags, so method-level flags such as the opaque flag are
    // visible through key->flags.
    key->flags = key->method->flags;
    rwlock_init(&key->lock);
    ex_data_init_empty(&key->ex_data);
    // If the init hook fails, everything set up so far is undone and null is returned. The finish
    // hook is not called in that case.
    if (key->method->init_hook != nullptr && !key->method->init_hook(key)) {
        CRYPTO_free_ex_data(&g_ex_data_class_rsa, key, &key->ex_data);
        rwlock_destroy(&key->lock);
        OPENSSL_free(key);
        return nullptr;
    }
    return key;
}

int rsa_add_ref(RSA* key) {
    refcount_increment(&key->ref_count);
    return 1;
}

void rsa_free(RSA* key) {
    // Only the release that drops the count to zero tears the key down. A null key is ignored.
    if (key == nullptr || !refcount_decrement_is_zero(&key->ref_count)) return;
    // The finish hook runs first, while every component and the ex_data are still intact.
    if (key->method->finish_hook != nullptr) key->method->finish_hook(key);
    CRYPTO_free_ex_data(&g_ex_data_class_rsa, key, &key->ex_data);
    for (bignum* component : {key->n, key->e, key->d, key->p, key->q, key->dmp1, key->dmq1, key->iqmp}) {
        bn_clear_free(component);
    }
    rsa_pss_params_free(key->pss_params);
    rsa_drop_cached_values(key);
    rwlock_destroy(&key->lock);
    OPENSSL_free(key);
}

// Everything derived from the key components is discarded and its pointers and counters are reset.
// The next private or public operation then rebuilds from the current components instead of using
// stale values.
void rsa_drop_cached_values(RSA* key) {
    key->private_values_cached = 0;
    bn_mont_ctx_free(key->mont_n);
    bn_mont_ctx_free(key->p_mont);
    bn_mont_ctx_free(key->q_mont);
    bn_clear_free(key->d_padded);
    bn_clear_free(key->dmp1_padded);
    bn_clear_free(key->dmq1_padded);
    bn_clear_free(key->iqmp_in_mont);
    key->mont_n = key->p_mont = key->q_mont = nullptr;
    key->d_padded = key->dmp1_padded = key->dmq1_padded = key->iqmp_in_mont = nullptr;
    for (std::uint64_t i = 0; i < key->num_blindings; i++) blinding_free(key->blinding_cache[i]);
    OPENSSL_free(key->blinding_cache);
    OPENSSL_free(key->blindings_inuse);
    key->blinding_cache = nullptr;
    key->blindings_inuse = nullptr;
    key->num_blindings = 0;
    key->blinding_generation = 0;
}

std::size_t RSA_size(const RSA* key) {
    const std::size_t size = key->method->size_hook != nullptr ? key->method->size_hook(key) : BN_num_bytes(key->n);
    // The size is asserted to stay below UINT_MAX so callers may narrow it to unsigned.
    QEL_LC_ASSERT(size < UINT_MAX);
    return size;
}

unsigned rsa_modulus_bits(const RSA* key) { return BN_num_bits(key->n); }

int rsa_method_is_opaque(const RSA* key) { return (key->method->flags & RSA_FLAG_OPAQUE_KEY) != 0; }

int evp_pkey_store_rsa_ref(EVP_PKEY* pkey, RSA* key) {
    // The reference is added only after the assignment succeeds, so a failed store leaves the
    // key's count unchanged.
    if (!evp_pkey_assign(pkey, evp_pkey_type::RSA, key)) return 0;
    rsa_add_ref(key);
    return 1;
}

// Checks n (present, at most 16384 bits, odd, non-negative) and then e. A missing e passes only
// when the key carries RSA_FLAG_NO_PUBLIC_EXPONENT.
int rsa_check_public_part(const RSA* key) {
    if (key->n == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    if (BN_num_bits(key->n) > 16384) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::MODULUS_TOO_LARGE);
        return 0;
    }
    if (!BN_is_odd(key->n) || BN_is_negative(key->n)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        return 0;
    }
    if (key->e == nullptr) {
        if (key->flags & RSA_FLAG_NO_PUBLIC_EXPONENT) return 1;
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    const unsigned e_bits = BN_num_bits(key->e);
    // e must be odd, non-negative and at least 2 bits, so e=1 fails. Without the large-exponent
    // flag it may have at most 33 bits. For example, 3 has 2 bits and 65537 has 17 bits, so both
    // pass.
    bool e_ok = e_bits >= 2 && !BN_is_negative(key->e) && BN_is_odd(key->e);
    if (e_ok) {
        e_ok = (key->flags & RSA_FLAG_LARGE_PUBLIC_EXPONENT) ? BN_ucmp(key->e, key->n) < 0 : e_bits <= 33;
    }
    if (!e_ok) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_E_VALUE);
        return 0;
    }
    return 1;
}

int rsa_check_consistency(const RSA* key) {
    if (key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const key_shape shape = classify(key);
    switch (shape) {
    case key_shape::invalid: QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS); return 0;
    case key_shape::public_only:
    // With no primes present, only n and e can be validated.
    case key_shape::private_no_primes: return rsa_check_public_part(key);
    default: return check_with_primes(key, shape);
    }
}

// Signs a single zero byte with SHA-256 through an EVP_PKEY holding an extra reference to the key,
// then verifies the signature. The first sign call only obtains sig_len, and the buffer is then
// allocated to that size.
int rsa_pairwise_test(RSA* key) {
    static const std::uint8_t MESSAGE[1] = {0};
    EVP_PKEY* pkey = evp_pkey_new();
    EVP_MD_CTX md_ctx;
    evp_md_ctx_zero(&md_ctx);
    std::uint8_t* sig = nullptr;
    std::size_t sig_len = 0;
    int ok = 0;
    if (pkey == nullptr || !evp_pkey_store_rsa_ref(pkey, key) ||
        !evp_digest_sign_init(&md_ctx, nullptr, evp_sha256(), nullptr, pkey) ||
        !evp_digest_sign_oneshot(&md_ctx, nullptr, &sig_len, MESSAGE, sizeof(MESSAGE)) ||
        (sig = static_cast<std::uint8_t*>(OPENSSL_malloc(sig_len))) == nullptr ||
        !evp_digest_sign_oneshot(&md_ctx, sig, &sig_len, MESSAGE, sizeof(MESSAGE))) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PUBLIC_KEY_VALIDATION_FAILED);
        goto out;
    }
    // The context is cleaned and zeroed between the sign and verify setups so the verify init
    // starts from an empty context.
    EVP_MD_CTX_cleanup(&md_ctx);
    evp_md_ctx_zero(&md_ctx);
    if (!evp_digest_verify_init(&md_ctx, nullptr, evp_sha256(), nullptr, pkey) ||
        !evp_digest_verify_oneshot(&md_ctx, sig, sig_len, MESSAGE, sizeof(MESSAGE))) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PUBLIC_KEY_VALIDATION_FAILED);
        goto out;
    }
    ok = 1;
out:
    EVP_MD_CTX_cleanup(&md_ctx);
    OPENSSL_free(sig);
    evp_pkey_free(pkey);
    return ok;
}

// Rejects keys without e, so a private_no_primes key never passes. Runs the consistency check
// first, then the strict public tests, and for private keys finally the pairwise test.
int rsa_check_strict(const RSA* key) {
    if (key == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    const key_shape shape = classify(key);
    if (key->e == nullptr || shape == key_shape::invalid) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        return 0;
    }
    if (!rsa_check_consistency(key)) return 0;

    crypto_run_once(&g_small_primes_once, small_primes_product_init);
    BN_CTX* ctx = bn_ctx_new();
    bignum* gcd = bn_new();
    int primality = 0;
    const unsigned e_bits = BN_num_bits(key->e);
    // e must have 17 to 256 bits, so 3 fails and 65537 passes. A gcd of 1 with the product of odd
    // primes up to 751 rules out any small factor of n. The primality result must say n is
    // composite and not a prime power. All conditions short-circuit, so a failed allocation simply
    // makes valid false.
    const bool valid = ctx != nullptr && gcd != nullptr && e_bits > 16 && e_bits <= 256 && BN_is_odd(key->n) &&
                       BN_is_odd(key->e) && bn_gcd_full(gcd, key->n, &g_small_primes_product, ctx) && bn_is_one(gcd) &&
                       bn_enhanced_primality_test(&primality, key->n, 0, ctx, nullptr) &&
                       primality == BN_PRIMALITY_COMPOSITE_NOT_POWER_OF_PRIME;
    bignum_free(gcd);
    BN_CTX_free(ctx);
    if (!valid) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PUBLIC_KEY_VALIDATION_FAILED);
        return 0;
    }
    if (shape == key_shape::public_only) return 1;
    return rsa_pairwise_test(const_cast<RSA*>(key));
}

// out_len is cleared first so it reads 0 on every failure of the built-in path. A method hook,
// when set, replaces the whole operation.
int rsa_public_decrypt(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out, const std::uint8_t* in,
                       std::size_t in_len, int padding) {
    *out_len = 0;
    if (key->method->public_decrypt_hook != nullptr) {
        return rsa_run_hook(key->method->public_decrypt_hook, key, out_len, out, in, in_len, padding);
    }
    if (key->n == nullptr || key->e == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    if (!rsa_check_public_part(key)) return 0;
    const std::size_t k = RSA_size(key);
    if (max_out < k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    // Input must be exactly the modulus length k. Output space of k bytes is demanded even when
    // unpadding will shorten it.
    if (in_len != k) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_LEN_NOT_EQUAL_TO_MOD_LEN);
        return 0;
    }
    std::uint8_t* buf = out;
    // Without padding the exponentiation writes straight into out. Every other padding value goes
    // through a temporary k-byte buffer, which is freed at the end because it differs from out.
    if (padding != RSA_NO_PADDING && (buf = static_cast<std::uint8_t*>(OPENSSL_malloc(k))) == nullptr) return 0;
    int ok = 0;
    if (rsa_public_exp(key, buf, in, k)) {
        switch (padding) {
        case RSA_PKCS1_PADDING:
            // The temporary buffer holds the full k-byte block. Unpadding copies the recovered
            // message into out and sets out_len.
            ok = pkcs1_unpad_type1(out, out_len, k, buf, k);
            if (!ok) QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PADDING_CHECK_FAILED);
            break;
        case RSA_NO_PADDING:
            *out_len = k;
            ok = 1;
            break;
        default: QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::UNKNOWN_PADDING_TYPE); break;
        }
    }
    if (buf != out) OPENSSL_free(buf);
    return ok;
}

int rsa_run_hook(rsa_hook hook, RSA* key, std::size_t* out_len, std::uint8_t* out, const std::uint8_t* in,
                 std::size_t in_len, int padding) {
    // The hook takes an int length, so larger inputs are refused before the cast.
    if (in_len > INT_MAX) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::SIZE_OVERFLOW);
        return 0;
    }
    const int r = hook(static_cast<int>(in_len), in, out, key, padding);
    // A negative hook result means failure. Otherwise the result is taken as the number of bytes
    // written to out.
    if (r < 0) {
        *out_len = 0;
        return 0;
    }
    *out_len = static_cast<std::size_t>(r);
    return 1;
}

// Computes in^e mod n into exactly k big-endian bytes, zero-padded on the left.
int rsa_public_exp(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t k) {
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* f = bn_ctx_get(ctx);
    bignum* result = bn_ctx_get(ctx);
    if (result != nullptr && BN_bin2bn(in, k, f) != nullptr) {
        // Inputs not below n are refused rather than reduced, so each accepted input maps to one
        // residue.
        if (BN_ucmp(f, key->n) >= 0) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_MODULUS);
        } else if (bn_mont_ctx_set_once_locked(&key->mont_n, &key->lock, key->n, ctx) &&
                   BN_mod_exp_mont(result, f, key->e, &key->mont_n->N, ctx, key->mont_n)) {
            ok = bn_bn2bin_padded(out, k, result);
            if (!ok) QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        }
    }
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

int rsa_public_decrypt_entry(RSA* key, std::size_t* out_len, std::uint8_t* out, std::size_t max_out,
                             const std::uint8_t* in, std::size_t in_len, int padding) {
    return rsa_public_decrypt(key, out_len, out, max_out, in, in_len, padding);
}

}  // namespace qel::lc
