/*
 * Implements the edwards25519 reference on OpenSSL big numbers. Each operation turns its limb
 * inputs into BIGNUMs, computes modulo the field prime or the group order through small wrappers
 * that abort on any failure, and turns the result back into four limbs. Every modular call shares
 * one BN_CTX per thread, and the constants are built once, on first use. Addition is affine, so
 * each addition costs two modular inversions. Scalar multiplication is plain double-and-add,
 * starting from the top bit.
 */
#include "ed25519_reference.h"

#include <openssl/bn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::lc::reference {
namespace {

struct bn_free {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ctx_free {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using bn = std::unique_ptr<BIGNUM, bn_free>;

// A failing big-number call is out of memory or a broken invariant of this file: stop.
template <typename T>
T* check(T* p) {
    // A null result from any allocating or parsing call ends the process, so callers never test
    // for it.
    if (p == nullptr) std::abort();
    return p;
}
void check(int ok) {
    if (ok != 1) std::abort();
}

BN_CTX* context() {
    // thread_local gives each thread its own scratch context, created on its first call and freed
    // when that thread exits.
    thread_local std::unique_ptr<BN_CTX, ctx_free> ctx(check(BN_CTX_new()));
    return ctx.get();
}

bn fresh() { return bn(check(BN_new())); }

bn from_hex(const char* hex) {
    BIGNUM* out = nullptr;
    // BN_hex2bn returns the number of digits it consumed, so 0 marks a parse failure.
    check(BN_hex2bn(&out, hex) > 0 ? 1 : 0);
    return bn(out);
}

bn from_limbs(std::span<const uint64_t> v) {
    // Limb i fills bytes 8i to 8i+7, least significant byte first. For example, limb {0x0102}
    // gives bytes 0x02, 0x01. Any number of limbs is accepted.
    std::vector<unsigned char> bytes(v.size() * 8 + 1);
    for (size_t i = 0; i < v.size(); ++i) {
        for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(v[i] >> (8 * b));
    }
    return bn(check(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

limbs4 to_limbs(const BIGNUM* a) {
    unsigned char bytes[32];
    // BN_bn2lebinpad returns -1 for a value that needs more than 32 bytes, so such a value aborts
    // instead of being truncated.
    check(BN_bn2lebinpad(a, bytes, 32) == 32 ? 1 : 0);
    limbs4 out{};
    for (size_t i = 0; i < 4; ++i) {
        for (int b = 0; b < 8; ++b) out[i] |= static_cast<uint64_t>(bytes[8 * i + b]) << (8 * b);
    }
    return out;
}

const BIGNUM* prime() {
    static const bn p = from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    return p.get();
}

const BIGNUM* order() {
    static const bn n = from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    return n.get();
}

// d = -121665 / 121666 mod p
const BIGNUM* curve_d() {
    static const bn d = from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    return d.get();
}

const BIGNUM* sqrt_minus_one() {
    static const bn s = from_hex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
    return s.get();
}

// Each wrapper returns a new residue in [0, p). Chained calls can pass .get() of temporaries
// because those live until the end of the full expression.
bn mul(const BIGNUM* a, const BIGNUM* b) {
    bn r = fresh();
    check(BN_mod_mul(r.get(), a, b, prime(), context()));
    return r;
}
bn add(const BIGNUM* a, const BIGNUM* b) {
    bn r = fresh();
    check(BN_mod_add(r.get(), a, b, prime(), context()));
    return r;
}
bn sub(const BIGNUM* a, const BIGNUM* b) {
    bn r = fresh();
    check(BN_mod_sub(r.get(), a, b, prime(), context()));
    return r;
}
bn inv(const BIGNUM* a) {
    bn r = fresh();
    // BN_mod_inverse fails when no inverse exists, so inverting a value of 0 mod p aborts.
    check(BN_mod_inverse(r.get(), a, prime(), context()) != nullptr ? 1 : 0);
    return r;
}
bn word(unsigned long w) {
    bn r = fresh();
    check(BN_set_word(r.get(), w));
    return r;
}

}  // namespace

ed_point ed25519_identity() { return ed_point{limbs4{}, limbs4{1, 0, 0, 0}}; }

ed_point ed25519_base() {
    // y = 4/5, and x is the even root: decode the encoding of y with sign bit 0.
    bn y = mul(word(4).get(), inv(word(5).get()).get());
    std::array<uint8_t, 32> encoded{};
    check(BN_bn2lebinpad(y.get(), encoded.data(), 32) == 32 ? 1 : 0);
    // Decoding with sign bit 0 recovers the x whose low bit is 0.
    std::optional<ed_point> b = ed25519_decode(encoded);
    if (!b) std::abort();
    return *b;
}

ed_point ed25519_add(const ed_point& p, const ed_point& q) {
    bn x1 = from_limbs(p.x), y1 = from_limbs(p.y), x2 = from_limbs(q.x), y2 = from_limbs(q.y);
    // k = d x1 x2 y1 y2 is shared by both denominators, 1 + k and 1 - k.
    bn k = mul(curve_d(), mul(mul(x1.get(), x2.get()).get(), mul(y1.get(), y2.get()).get()).get());
    bn one = word(1);
    bn x3 = mul(add(mul(x1.get(), y2.get()).get(), mul(y1.get(), x2.get()).get()).get(),
                inv(add(one.get(), k.get()).get()).get());
    bn y3 = mul(add(mul(y1.get(), y2.get()).get(), mul(x1.get(), x2.get()).get()).get(),
                inv(sub(one.get(), k.get()).get()).get());
    return ed_point{to_limbs(x3.get()), to_limbs(y3.get())};
}

ed_point ed25519_neg(const ed_point& p) {
    bn x = from_limbs(p.x);
    // 0 - x mod p gives p - x, and gives 0 when x is 0, so the identity maps to itself.
    return ed_point{to_limbs(sub(word(0).get(), x.get()).get()), p.y};
}

ed_point ed25519_scalarmul(const ed_point& p, std::span<const uint64_t> k) {
    ed_point acc = ed25519_identity();
    // Walks the bits from the top down. For k = {5}, the zero bits keep acc at the identity; bit 2
    // gives P, bit 1 gives 2P, and bit 0 gives 4P + P = 5P.
    for (size_t i = k.size() * 64; i-- > 0;) {
        acc = ed25519_add(acc, acc);
        if ((k[i / 64] >> (i % 64)) & 1) acc = ed25519_add(acc, p);
    }
    return acc;
}

bool ed25519_on_curve(const ed_point& p) {
    bn x = from_limbs(p.x), y = from_limbs(p.y);
    // Coordinates at or above p are rejected before any reduction, because mul would reduce them
    // and hide that they are not canonical.
    if (BN_cmp(x.get(), prime()) >= 0 || BN_cmp(y.get(), prime()) >= 0) return false;
    bn x2 = mul(x.get(), x.get()), y2 = mul(y.get(), y.get());
    bn left = sub(y2.get(), x2.get());
    bn right = add(word(1).get(), mul(curve_d(), mul(x2.get(), y2.get()).get()).get());
    return BN_cmp(left.get(), right.get()) == 0;
}

std::array<uint8_t, 32> ed25519_encode(const ed_point& p) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 4; ++i) {
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(p.y[i] >> (8 * b));
    }
    // y is below 2^255, so bit 255 is free; it is cleared and then set to the low bit of x.
    out[31] = static_cast<uint8_t>((out[31] & 0x7f) | ((p.x[0] & 1) << 7));
    return out;
}

std::optional<ed_point> ed25519_decode(const std::array<uint8_t, 32>& encoded) {
    std::array<uint8_t, 32> bytes = encoded;
    const int sign = bytes[31] >> 7;
    bytes[31] &= 0x7f;
    bn y(check(BN_lebin2bn(bytes.data(), 32, nullptr)));
    // A y at or above p is a non-canonical encoding.
    if (BN_cmp(y.get(), prime()) >= 0) return std::nullopt;
    // x^2 = (y^2 - 1) / (d y^2 + 1); candidate root (x^2)^((p + 3) / 8)
    bn y2 = mul(y.get(), y.get());
    bn one = word(1);
    bn x2 = mul(sub(y2.get(), one.get()).get(), inv(add(mul(curve_d(), y2.get()).get(), one.get()).get()).get());
    bn exponent = fresh();
    check(BN_add(exponent.get(), prime(), word(3).get()));
    check(BN_rshift(exponent.get(), exponent.get(), 3));
    bn x = fresh();
    check(BN_mod_exp(x.get(), x2.get(), exponent.get(), prime(), context()));
    // If the candidate does not square to x2, it is multiplied by sqrt_minus_one. If that still
    // fails, x2 has no root and no point has this y.
    if (BN_cmp(mul(x.get(), x.get()).get(), x2.get()) != 0) {
        x = mul(x.get(), sqrt_minus_one());
        if (BN_cmp(mul(x.get(), x.get()).get(), x2.get()) != 0) return std::nullopt;
    }
    // x = 0 has no odd counterpart, so a set sign bit cannot be met.
    if (BN_is_zero(x.get()) && sign == 1) return std::nullopt;
    // Picks whichever of x and p - x has the parity that the sign bit asks for.
    if (BN_is_odd(x.get()) != sign) x = sub(word(0).get(), x.get());
    return ed_point{to_limbs(x.get()), to_limbs(y.get())};
}

std::array<limbs4, 3> ed25519_precomp(const ed_point& p) {
    bn x = from_limbs(p.x), y = from_limbs(p.y);
    bn two_d = add(curve_d(), curve_d());
    return {to_limbs(sub(y.get(), x.get()).get()), to_limbs(add(y.get(), x.get()).get()),
            to_limbs(mul(two_d.get(), mul(x.get(), y.get()).get()).get())};
}

limbs4 mul_mod_p(const limbs4& a, const limbs4& b) {
    bn x = from_limbs(a), y = from_limbs(b);
    return to_limbs(mul(x.get(), y.get()).get());
}

limbs4 mod_order(std::span<const uint64_t> v) {
    bn a = from_limbs(v);
    bn r = fresh();
    // BN_nnmod leaves a remainder in [0, n) for an input of any length.
    check(BN_nnmod(r.get(), a.get(), order(), context()));
    return to_limbs(r.get());
}

limbs4 mul_add_mod_order(const limbs4& x, const limbs4& y, const limbs4& c) {
    bn a = from_limbs(x), b = from_limbs(y), addend = from_limbs(c);
    bn r = fresh();
    // The full product, up to 512 bits, is reduced only once, after c is added.
    check(BN_mul(r.get(), a.get(), b.get(), context()));
    check(BN_add(r.get(), r.get(), addend.get()));
    check(BN_nnmod(r.get(), r.get(), order(), context()));
    return to_limbs(r.get());
}

}  // namespace qel::lc::reference
