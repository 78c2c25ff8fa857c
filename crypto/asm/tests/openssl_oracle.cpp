/*
 * Computes the expected values the kernel tests compare against, using OpenSSL: BIGNUM arithmetic
 * modulo 2^255 - 19, X25519 and Ed25519 through EVP keys, SHA-512, the P-256 group with its
 * Montgomery form, and SPKI and PKCS#8 DER encoding and parsing. Limb arrays enter and leave
 * BIGNUMs as little-endian bytes through to_bn and from_bn. A thread-local BN_CTX and lazily built
 * static values (the 25519 prime, the P-256 group, its prime and 2^256 mod that prime) are shared
 * by every call. A failing set-up call aborts the process through check, while outcomes a test
 * compares come back as std::optional or bool.
 */
#include "openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::lc::testing {
namespace {

// Deleters for std::unique_ptr, so each OpenSSL object is freed on every return path, including
// early returns.
struct bn_free {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ctx_free {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct pkey_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// A failing call of the oracle is a broken test set-up, not a result to compare.
template <typename T>
T* check(T* p) {
    // Aborts instead of recording a test failure, because the following steps would dereference
    // the null result.
    if (p == nullptr) {
        std::abort();
    }
    return p;
}
// OpenSSL returns 1 for success; callers turn other conditions, such as length checks, into 1 or 0
// before passing them here.
void check(int ok) {
    if (ok != 1) {
        std::abort();
    }
}

// Any number of limbs is accepted, so five-limb inputs convert the same way as four-limb ones; the
// value is always taken as non-negative.
bn_ptr to_bn(std::span<const uint64_t> v) {
    std::vector<unsigned char> bytes(v.size() * 8);
    std::memcpy(bytes.data(), v.data(), bytes.size());  // x86-64: limbs are little-endian bytes
    return bn_ptr(check(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

limbs4 from_bn(const BIGNUM* bn) {
    limbs4 out{};
    // BN_bn2lebinpad returns -1 when the value needs more than 32 bytes, so a result of 2^256 or
    // more aborts instead of being truncated.
    check(BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 ? 1 : 0);
    return out;
}

const BIGNUM* prime() {
    // Built once, on first use; C++ runs a function-local static initializer only once, even when
    // several threads call at the same time.
    static const bn_ptr p = [] {
        BIGNUM* bn = nullptr;
        check(BN_hex2bn(&bn, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") > 0 ? 1 : 0);
        return bn_ptr(bn);
    }();
    return p.get();
}

BN_CTX* context() {
    // thread_local gives each thread its own BN_CTX, since one context must not be used by two
    // threads at once.
    thread_local std::unique_ptr<BN_CTX, ctx_free> ctx(check(BN_CTX_new()));
    return ctx.get();
}

}  // namespace

limbs4 oracle_mod_p(std::span<const uint64_t> v) {
    bn_ptr a = to_bn(v);
    bn_ptr r(check(BN_new()));
    // BN_nnmod leaves a value in [0, p) even for inputs several times p, such as five-limb sums.
    check(BN_nnmod(r.get(), a.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_mul_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_mul(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_add_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_add(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_sub_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_sub(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_inv_mod_p(std::span<const uint64_t> a) {
    bn_ptr x = to_bn(a);
    bn_ptr r(check(BN_new()));
    check(BN_nnmod(r.get(), x.get(), prime(), context()));
    // A residue of 0, from inputs such as 0 or p, returns 0 to match the kernels' convention;
    // BN_mod_inverse has no inverse to give for it and would abort through check.
    if (BN_is_zero(r.get())) {
        return limbs4{};
    }
    // The output aliases the input here; since p is prime, every non-zero residue has an inverse.
    check(BN_mod_inverse(r.get(), r.get(), prime(), context()));
    return from_bn(r.get());
}

// A failure to build either key aborts, but a failing derivation returns std::nullopt, so a test
// can compare that refusal with the kernel's result.
std::optional<bytes32> oracle_x25519(const bytes32& private_key, const bytes32& peer_public) {
    std::unique_ptr<EVP_PKEY, pkey_free> priv(
        check(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())));
    std::unique_ptr<EVP_PKEY, pkey_free> peer(
        check(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size())));
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(check(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr)));
    check(EVP_PKEY_derive_init(ctx.get()));
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    bytes32 out{};
    size_t length = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        return std::nullopt;
    }
    return out;
}

namespace {

// Builds a private key of the given type and reads back its 32-byte public key; both the X25519
// and the Ed25519 public-key oracles use it.
bytes32 raw_public_key(int type, const bytes32& private_key) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_private_key(type, nullptr, private_key.data(), private_key.size())));
    bytes32 out{};
    size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length));
    check(length == out.size() ? 1 : 0);
    return out;
}

}  // namespace

bytes32 oracle_x25519_public_key(const bytes32& private_key) { return raw_public_key(EVP_PKEY_X25519, private_key); }

bytes32 oracle_ed25519_public_key(const bytes32& seed) { return raw_public_key(EVP_PKEY_ED25519, seed); }

std::array<uint8_t, 64> oracle_ed25519_sign(const bytes32& seed, std::span<const uint8_t> message) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(check(EVP_MD_CTX_new()));
    // Ed25519 takes no separate digest, so the digest argument is null and signing happens in one
    // EVP_DigestSign call over the whole message.
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()));
    std::array<uint8_t, 64> signature{};
    size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()));
    check(length == signature.size() ? 1 : 0);
    return signature;
}

// Hashes the parts in order, which equals hashing their concatenation; the returned length is not
// checked because SHA-512 always yields 64 bytes.
std::array<uint8_t, 64> oracle_sha512(std::initializer_list<std::span<const uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(check(EVP_MD_CTX_new()));
    check(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr));
    for (std::span<const uint8_t> part : parts) {
        check(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
    }
    std::array<uint8_t, 64> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length));
    return digest;
}

}  // namespace qel::lc::testing

// P-256, appended to the oracle above: the same helpers, OpenSSL's prime256v1 group.
namespace qel::lc::testing {
namespace {

struct group_free {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct point_free {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using point_ptr = std::unique_ptr<EC_POINT, point_free>;

const EC_GROUP* p256_group() {
    // The group is created once and shared; the prime and the order are both read from it.
    static const std::unique_ptr<EC_GROUP, group_free> group(check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)));
    return group.get();
}

const BIGNUM* p256_prime() {
    static const bn_ptr p = [] {
        bn_ptr bn(check(BN_new()));
        // Only p is read; a and b are passed as null.
        check(EC_GROUP_get_curve(p256_group(), bn.get(), nullptr, nullptr, context()));
        return bn;
    }();
    return p.get();
}

bn_ptr bn_mod_p(const BIGNUM* a) {
    bn_ptr r(check(BN_new()));
    check(BN_nnmod(r.get(), a, p256_prime(), context()));
    return r;
}

// 2^256 mod p and its inverse.
const BIGNUM* mont_r(bool inverse) {
    // r is declared before r_inv, whose initializer reads it; both are initialized on the first
    // call and reused afterwards.
    static const bn_ptr r = [] {
        bn_ptr bn(check(BN_new()));
        // Setting bit 256 gives 2^256, which bn_mod_p reduces to R = 2^256 mod p.
        check(BN_set_bit(bn.get(), 256));
        return bn_mod_p(bn.get());
    }();
    static const bn_ptr r_inv = [] {
        bn_ptr bn(check(BN_new()));
        check(BN_mod_inverse(bn.get(), r.get(), p256_prime(), context()) != nullptr ? 1 : 0);
        return bn;
    }();
    return inverse ? r_inv.get() : r.get();
}

bn_ptr mod_mul(const BIGNUM* a, const BIGNUM* b) {
    bn_ptr r(check(BN_new()));
    check(BN_mod_mul(r.get(), a, b, p256_prime(), context()));
    return r;
}

point_ptr to_point(const p256_affine& a) {
    point_ptr point(check(EC_POINT_new(p256_group())));
    // Infinity is carried as a flag, not as coordinates; any other point goes through OpenSSL's
    // affine setter, and a failure there aborts.
    if (a.infinity) {
        check(EC_POINT_set_to_infinity(p256_group(), point.get()));
    } else {
        check(
            EC_POINT_set_affine_coordinates(p256_group(), point.get(), to_bn(a.x).get(), to_bn(a.y).get(), context()));
    }
    return point;
}

p256_affine from_point(const EC_POINT* point) {
    p256_affine out;
    if (EC_POINT_is_at_infinity(p256_group(), point) == 1) {
        out.infinity = true;
        return out;
    }
    bn_ptr x(check(BN_new())), y(check(BN_new()));
    check(EC_POINT_get_affine_coordinates(p256_group(), point, x.get(), y.get(), context()));
    out.x = from_bn(x.get());
    out.y = from_bn(y.get());
    return out;
}

}  // namespace

// Coefficients are signed: the magnitude goes into the BIGNUM, the sign is set separately, and the
// sum is reduced into [0, p). For c1 = 2, a = p - 1, c2 = -1, b = 1, the sum is 2p - 2 - 1 = 2p -
// 3, which reduces to p - 3.
limbs4 oracle_p256_lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr k1(check(BN_new())), k2(check(BN_new()));
    check(BN_set_word(k1.get(), static_cast<BN_ULONG>(c1 < 0 ? -c1 : c1)));
    check(BN_set_word(k2.get(), static_cast<BN_ULONG>(c2 < 0 ? -c2 : c2)));
    BN_set_negative(k1.get(), c1 < 0 ? 1 : 0);
    BN_set_negative(k2.get(), c2 < 0 ? 1 : 0);
    bn_ptr t1(check(BN_new())), t2(check(BN_new())), r(check(BN_new()));
    check(BN_mul(t1.get(), x.get(), k1.get(), context()));
    check(BN_mul(t2.get(), y.get(), k2.get(), context()));
    check(BN_add(r.get(), t1.get(), t2.get()));
    return from_bn(bn_mod_p(r.get()).get());
}

// Returns a·b·R⁻¹ mod p with R = 2^256, the result a Montgomery multiplier gives for inputs
// already in Montgomery form.
limbs4 oracle_p256_montmul(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr xy = mod_mul(x.get(), y.get());
    return from_bn(mod_mul(xy.get(), mont_r(true)).get());
}

// Returns a·R mod p, which puts a plain value into Montgomery form.
limbs4 oracle_p256_to_mont(std::span<const uint64_t> a) {
    bn_ptr x = to_bn(a);
    return from_bn(mod_mul(x.get(), mont_r(false)).get());
}

// Returns std::nullopt when a has no inverse modulo m, for example when a shares a factor with m.
std::optional<limbs4> oracle_mod_inverse(std::span<const uint64_t> a, std::span<const uint64_t> m) {
    bn_ptr x = to_bn(a), modulus = to_bn(m);
    bn_ptr r(check(BN_new()));
    if (BN_mod_inverse(r.get(), x.get(), modulus.get(), context()) == nullptr) {
        return std::nullopt;
    }
    return from_bn(r.get());
}

limbs4 oracle_p256_p() { return from_bn(p256_prime()); }

limbs4 oracle_p256_n() { return from_bn(EC_GROUP_get0_order(p256_group())); }

// k is passed as the generator scalar and the point argument is null, so this computes k·G; a
// result at infinity comes back as the flag.
p256_affine oracle_p256_base_mul(const limbs4& k) {
    point_ptr r(check(EC_POINT_new(p256_group())));
    check(EC_POINT_mul(p256_group(), r.get(), to_bn(k).get(), nullptr, nullptr, context()));
    return from_point(r.get());
}

p256_affine oracle_p256_mul(const limbs4& k, const p256_affine& point) {
    point_ptr p = to_point(point);
    point_ptr r(check(EC_POINT_new(p256_group())));
    check(EC_POINT_mul(p256_group(), r.get(), nullptr, p.get(), to_bn(k).get(), context()));
    return from_point(r.get());
}

p256_affine oracle_p256_add(const p256_affine& a, const p256_affine& b) {
    point_ptr x = to_point(a), y = to_point(b);
    point_ptr r(check(EC_POINT_new(p256_group())));
    check(EC_POINT_add(p256_group(), r.get(), x.get(), y.get(), context()));
    return from_point(r.get());
}

p256_affine oracle_p256_negate(const p256_affine& point) {
    point_ptr p = to_point(point);
    check(EC_POINT_invert(p256_group(), p.get(), context()));
    return from_point(p.get());
}

// Picks the Jacobian representative X = x·z², Y = y·z³, Z = z, with z reduced mod p, then puts
// each coordinate in Montgomery form. With z = 1 this gives (x·R, y·R, R mod p), the form of
// p256_base_point. Infinity gives twelve zero limbs.
limbs12 oracle_p256_to_jacobian(const p256_affine& point, const limbs4& z) {
    limbs12 out{};
    if (point.infinity) {
        return out;
    }
    bn_ptr zz = bn_mod_p(to_bn(z).get());
    bn_ptr z2 = mod_mul(zz.get(), zz.get());
    bn_ptr z3 = mod_mul(z2.get(), zz.get());
    const bn_ptr coordinates[3] = {mod_mul(to_bn(point.x).get(), z2.get()), mod_mul(to_bn(point.y).get(), z3.get()),
                                   std::move(zz)};
    for (size_t i = 0; i < 3; ++i) {
        const limbs4 mont = from_bn(mod_mul(coordinates[i].get(), mont_r(false)).get());
        std::copy(mont.begin(), mont.end(), out.begin() + 4 * i);
    }
    return out;
}

// Takes each coordinate out of Montgomery form first; then Z = 0 means infinity, and otherwise x =
// X / Z² and y = Y / Z³.
p256_affine oracle_p256_from_jacobian(const limbs12& point) {
    p256_affine out;
    bn_ptr plain[3];
    for (size_t i = 0; i < 3; ++i) {
        bn_ptr mont = to_bn(std::span<const uint64_t>(point).subspan(4 * i, 4));
        plain[i] = mod_mul(mont.get(), mont_r(true));
    }
    if (BN_is_zero(plain[2].get())) {
        out.infinity = true;
        return out;
    }
    bn_ptr z_inv(check(BN_new()));
    check(BN_mod_inverse(z_inv.get(), plain[2].get(), p256_prime(), context()) != nullptr ? 1 : 0);
    bn_ptr z_inv2 = mod_mul(z_inv.get(), z_inv.get());
    bn_ptr z_inv3 = mod_mul(z_inv2.get(), z_inv.get());
    out.x = from_bn(mod_mul(plain[0].get(), z_inv2.get()).get());
    out.y = from_bn(mod_mul(plain[1].get(), z_inv3.get()).get());
    return out;
}

// Computes the Montgomery product a·b·2^-256 mod m for any modulus m, with R = 2^256. 2^256 has an
// inverse only when m is odd, so an even m aborts in check.
limbs4 oracle_montmul_mod(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> m) {
    bn_ptr x = to_bn(a), y = to_bn(b), modulus = to_bn(m);
    bn_ptr r(check(BN_new())), r_inv(check(BN_new())), t(check(BN_new()));
    check(BN_set_bit(r.get(), 256));
    check(BN_mod_inverse(r_inv.get(), r.get(), modulus.get(), context()) != nullptr ? 1 : 0);
    check(BN_mod_mul(t.get(), x.get(), y.get(), modulus.get(), context()));
    check(BN_mod_mul(t.get(), t.get(), r_inv.get(), modulus.get(), context()));
    return from_bn(t.get());
}

bool oracle_ed25519_verify(const bytes32& public_key, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size())));
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(check(EVP_MD_CTX_new()));
    check(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()));
    // Any result other than 1, including an error, counts as a failed verification.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

namespace {

int openssl_type(curve25519_key_type type) {
    // Every type other than ed25519 maps to X25519.
    return type == curve25519_key_type::ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
}

struct p8_free {
    void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};

// Copies DER from a buffer that an i2d call allocated itself, then frees that buffer with
// OPENSSL_free; a null buffer or a non-positive length aborts.
std::vector<uint8_t> take_der(unsigned char* der, int length) {
    check(der != nullptr && length > 0 ? 1 : 0);
    std::vector<uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

/** The raw key of a parsed key of the expected type, through `get`. */
template <typename Get>
std::optional<bytes32> raw_of(EVP_PKEY* parsed, curve25519_key_type type, Get get) {
    // Takes ownership of parsed, which may be null, so the caller never frees it; a key of another
    // type, or a raw key that is not 32 bytes long, gives std::nullopt.
    std::unique_ptr<EVP_PKEY, pkey_free> key(parsed);
    if (key == nullptr || EVP_PKEY_get_id(key.get()) != openssl_type(type)) return std::nullopt;
    bytes32 out{};
    size_t length = out.size();
    if (get(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<uint8_t> oracle_spki_der(curve25519_key_type type, const bytes32& public_key) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_public_key(openssl_type(type), nullptr, public_key.data(), public_key.size())));
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the output buffer, and take_der then frees it.
    const int length = i2d_PUBKEY(key.get(), &der);
    return take_der(der, length);
}

std::vector<uint8_t> oracle_pkcs8_der(curve25519_key_type type, const bytes32& private_key) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_private_key(openssl_type(type), nullptr, private_key.data(), private_key.size())));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, p8_free> p8(check(EVP_PKEY2PKCS8(key.get())));
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    return take_der(der, length);
}

std::optional<bytes32> oracle_public_from_spki(curve25519_key_type type, std::span<const uint8_t> der) {
    const unsigned char* in = der.data();
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
    // d2i advances in past the bytes it consumed, so any bytes left after the structure are
    // trailing data, and the parse is refused instead of accepted.
    if (parsed != nullptr && in != der.data() + der.size()) {
        EVP_PKEY_free(parsed);
        return std::nullopt;
    }
    // A null parsed, from malformed DER, also reaches raw_of, which returns std::nullopt for it.
    return raw_of(parsed, type, EVP_PKEY_get_raw_public_key);
}

std::optional<bytes32> oracle_private_from_pkcs8(curve25519_key_type type, std::span<const uint8_t> der) {
    const unsigned char* in = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, p8_free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
    // Malformed input, or input with trailing data, returns before conversion; raw_of takes
    // ownership of whatever EVP_PKCS82PKEY returns, null or not.
    if (p8 == nullptr || in != der.data() + der.size()) return std::nullopt;
    return raw_of(EVP_PKCS82PKEY(p8.get()), type, EVP_PKEY_get_raw_private_key);
}

}  // namespace qel::lc::testing
