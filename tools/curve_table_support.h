#pragma once

// Shared by the build-time generators of the curve methods' generator tables: affine point
// arithmetic on OpenSSL's big numbers for a curve with a = -3, and writing the generated text so
// that an unchanged table leaves its file (and every object built from it) untouched.

#include <openssl/bn.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace curve_table {

struct affine {
    BIGNUM* x;
    BIGNUM* y;
};

inline BIGNUM* hex(const char* text) {
    BIGNUM* r = nullptr;
    BN_hex2bn(&r, text);
    return r;
}

inline affine make(const BIGNUM* x, const BIGNUM* y) { return {BN_dup(x), BN_dup(y)}; }

inline void release(affine& a) {
    BN_free(a.x);
    BN_free(a.y);
}

/** Affine arithmetic modulo p on a curve y^2 = x^3 - 3x + b. */
class curve {
public:
    explicit curve(const char* p_hex) : m_ctx(BN_CTX_new()), m_p(hex(p_hex)) {}
    ~curve() {
        BN_free(m_p);
        BN_CTX_free(m_ctx);
    }
    curve(const curve&) = delete;
    curve& operator=(const curve&) = delete;

    const BIGNUM* p() const { return m_p; }
    BN_CTX* ctx() const { return m_ctx; }

    /** a + b for finite points with a != -b; the doubling formula when a == b. */
    affine add(const affine& a, const affine& b) const {
        BIGNUM* lambda = BN_new();
        BIGNUM* num = BN_new();
        BIGNUM* den = BN_new();
        if (BN_cmp(a.x, b.x) == 0) {
            BN_mod_sqr(num, a.x, m_p, m_ctx);
            BN_mul_word(num, 3);
            BN_sub_word(num, 3);
            BN_mod(num, num, m_p, m_ctx);
            BN_mod_add(den, a.y, a.y, m_p, m_ctx);
        } else {
            BN_mod_sub(num, b.y, a.y, m_p, m_ctx);
            BN_mod_sub(den, b.x, a.x, m_p, m_ctx);
        }
        BN_mod_inverse(den, den, m_p, m_ctx);
        BN_mod_mul(lambda, num, den, m_p, m_ctx);
        affine r{BN_new(), BN_new()};
        BN_mod_sqr(r.x, lambda, m_p, m_ctx);
        BN_mod_sub(r.x, r.x, a.x, m_p, m_ctx);
        BN_mod_sub(r.x, r.x, b.x, m_p, m_ctx);
        BN_mod_sub(r.y, a.x, r.x, m_p, m_ctx);
        BN_mod_mul(r.y, r.y, lambda, m_p, m_ctx);
        BN_mod_sub(r.y, r.y, a.y, m_p, m_ctx);
        BN_free(lambda);
        BN_free(num);
        BN_free(den);
        return r;
    }

    /** 2^count * a. */
    affine double_times(const affine& a, int count) const {
        affine r = make(a.x, a.y);
        for (int i = 0; i < count; i++) {
            affine twice = add(r, r);
            release(r);
            r = twice;
        }
        return r;
    }

private:
    BN_CTX* m_ctx;
    BIGNUM* m_p;
};

/** One line of `count` limbs of `limb_bits` bits (at most 64) of v, least significant first. */
inline void write_limbs(std::ostringstream& out, const BIGNUM* v, int limb_bits, int count) {
    BIGNUM* rest = BN_dup(v);
    BIGNUM* limb = BN_new();
    for (int i = 0; i < count; i++) {
        BN_copy(limb, rest);
        BN_mask_bits(limb, limb_bits);
        BN_rshift(rest, rest, limb_bits);
        std::uint64_t w = 0;
        unsigned char bytes[8];
        BN_bn2binpad(limb, bytes, sizeof bytes);
        for (unsigned char b : bytes) w = (w << 8) | b;
        char text[32];
        std::snprintf(text, sizeof text, "0x%0*" PRIx64 ",", (limb_bits + 3) / 4, w);
        out << text << (i == count - 1 ? "\n" : " ");
    }
    BN_free(limb);
    BN_free(rest);
}

/** Writes `text` to `path` through a temporary file, unless the file already holds exactly it. */
inline int write_if_changed(const char* path, const std::string& text) {
    std::ifstream old(path, std::ios::binary);
    if (old) {
        const std::string existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (existing == text) return 0;
    }
    const std::string temp = std::string(path) + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) return 1;
    }
    return std::rename(temp.c_str(), path) == 0 ? 0 : 1;
}

}  // namespace curve_table
