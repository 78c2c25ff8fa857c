// The P-256 method: field elements as four Montgomery-form limbs (R = 2^256) worked on by the
// P-256 assembly kernels; a fixed-base multiplication over a table of generator multiples, a
// windowed multiplication of an arbitrary point, the variable-time double multiplication of
// signature verification, affine conversion, the x-coordinate check and the two inversions modulo
// the order. The exported field operations are the generic Montgomery ones, which use the same
// representation. Nothing is allocated; every intermediate value lives on the caller's stack.

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"
#include "qel_lc/asm.h"

namespace qel::lc {

namespace {

constexpr int P256_LIMBS = 4;

// Jacobian (X, Y, Z) and affine (X, Y) points as the kernels take them: consecutive limbs.
struct alignas(32) p256_jacobian {
    std::uint64_t X[4], Y[4], Z[4];
};
struct alignas(32) p256_affine {
    std::uint64_t X[4], Y[4];
};
static_assert(sizeof(p256_jacobian) == 96 && sizeof(p256_affine) == 64);

constexpr std::uint64_t kOneMont[4] = {0x0000000000000001, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};
constexpr std::uint64_t kP[4] = {0xffffffffffffffff, 0x00000000ffffffff, 0x0000000000000000, 0xffffffff00000001};
constexpr std::uint64_t kN[4] = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};

// 37 sub-tables of 64 affine entries: entry j of sub-table i is (j + 1) * 2^(7i) * G.
alignas(4096) constexpr std::uint64_t kBaseTable[37 * 64 * 8] = {
#include "p256_base_table.inc"
};

const std::uint64_t* base_sub_table(int i) { return kBaseTable + static_cast<std::size_t>(i) * 64 * 8; }

std::uint64_t* words(p256_jacobian* p) { return p->X; }
std::uint64_t* words(p256_affine* p) { return p->X; }

void load(p256_jacobian* out, const ec_jacobian_point* in) {
    std::memcpy(out->X, in->X.words, sizeof(out->X));
    std::memcpy(out->Y, in->Y.words, sizeof(out->Y));
    std::memcpy(out->Z, in->Z.words, sizeof(out->Z));
}

void store(ec_jacobian_point* out, const p256_jacobian* in) {
    std::memcpy(out->X.words, in->X, sizeof(in->X));
    std::memcpy(out->Y.words, in->Y, sizeof(in->Y));
    std::memcpy(out->Z.words, in->Z, sizeof(in->Z));
}

void assert_field_width(const EC_GROUP* group) { QEL_LC_ASSERT(group->field.N.width == P256_LIMBS); }

// r = mask ? a : r, mask all ones or zero.
void copy_masked(std::uint64_t r[4], const std::uint64_t a[4], std::uint64_t mask) {
    for (int i = 0; i < 4; i++) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

// The scalar's 32 bytes, least significant first, and a zero byte so a window past bit 255 reads 0.
struct scalar_bytes {
    std::uint8_t b[33];
};

scalar_bytes to_bytes(const ec_scalar* scalar) {
    scalar_bytes out;
    for (int i = 0; i < 32; i++) out.b[i] = static_cast<std::uint8_t>(scalar->words[i / 8] >> (8 * (i % 8)));
    out.b[32] = 0;
    return out;
}

// The (width + 1)-bit window covering scalar bits i - 1 ... i + width - 1.
std::uint64_t window(const scalar_bytes& s, int i, int width) {
    const std::uint64_t mask = (std::uint64_t{1} << (width + 1)) - 1;
    if (i == 0) return (std::uint64_t{s.b[0]} << 1) & mask;
    const int off = (i - 1) >> 3;
    const std::uint64_t pair = std::uint64_t{s.b[off]} | (std::uint64_t{s.b[off + 1]} << 8);
    return (pair >> ((i - 1) & 7)) & mask;
}

}  // namespace

// A signed digit of a window, without branches: (magnitude << 1) | sign.
std::uint64_t p256_booth_recode(std::uint64_t w, int width) {
    const std::uint64_t s = ~((w >> width) - 1);
    std::uint64_t d = ((std::uint64_t{1} << (width + 1)) - 1) - w;
    d = (d & s) | (w & ~s);
    d = (d >> 1) + (d & 1);
    return (d << 1) + (s & 1);
}

namespace {

// Selected entry with its Y negated where the digit's sign is set.
void negate_if(std::uint64_t y[4], std::uint64_t sign) {
    std::uint64_t t[4];
    p256_field_neg(t, y);
    copy_masked(y, t, 0 - (sign & 1));
}

void windowed_mul(const EC_GROUP* group, p256_jacobian* r, const ec_jacobian_point* p, const ec_scalar* scalar) {
    QEL_LC_ASSERT(group->field.N.width == P256_LIMBS);
    alignas(64) p256_jacobian table[16];
    load(&table[0], p);
    auto dbl = [&](int to, int from) { p256_point_double(words(&table[to]), words(&table[from])); };
    auto add = [&](int to, int from) { p256_point_add(words(&table[to]), words(&table[from]), words(&table[0])); };
    dbl(1, 0);    // 2P
    add(2, 1);    // 3P
    dbl(3, 1);    // 4P
    dbl(5, 2);    // 6P
    dbl(7, 3);    // 8P
    dbl(11, 5);   // 12P
    add(4, 3);    // 5P
    add(6, 5);    // 7P
    add(8, 7);    // 9P
    add(12, 11);  // 13P
    dbl(13, 6);   // 14P
    dbl(9, 4);    // 10P
    add(14, 13);  // 15P
    add(10, 9);   // 11P
    dbl(15, 7);   // 16P

    const scalar_bytes s = to_bytes(scalar);
    const std::uint64_t* t = words(&table[0]);
    p256_jacobian acc;
    p256_jacobian h;
    std::uint64_t digit = p256_booth_recode(window(s, 255, 5), 5);
    p256_select_jacobian(words(&acc), t, static_cast<std::uint32_t>(digit >> 1));
    for (int i = 255; i >= 5; i -= 5) {
        if (i != 255) {
            digit = p256_booth_recode(window(s, i, 5), 5);
            p256_select_jacobian(words(&h), t, static_cast<std::uint32_t>(digit >> 1));
            negate_if(h.Y, digit);
            p256_point_add(words(&acc), words(&acc), words(&h));
        }
        for (int k = 0; k < 5; k++) p256_point_double(words(&acc), words(&acc));
    }
    digit = p256_booth_recode(window(s, 0, 5), 5);
    p256_select_jacobian(words(&h), t, static_cast<std::uint32_t>(digit >> 1));
    negate_if(h.Y, digit);
    p256_point_add(words(r), words(&acc), words(&h));
}

}  // namespace

int ecp_nistz256_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    if (ec_jacobian_is_infinity(group, point)) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    assert_field_width(group);
    std::uint64_t zi2[4], t[4];
    p256_montsqr(t, point->Z.words);
    p256_montinv(zi2, t);
    if (x != nullptr) p256_montmul(x->words, zi2, point->X.words);
    if (y != nullptr) {
        std::uint64_t zi4[4], yz[4];
        p256_montsqr(zi4, zi2);
        p256_montmul(yz, point->Y.words, point->Z.words);
        p256_montmul(y->words, yz, zi4);
    }
    return 1;
}

void p256_method_add(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    p256_jacobian ta, tb;
    load(&ta, a);
    load(&tb, b);
    p256_point_add(words(&ta), words(&ta), words(&tb));
    store(r, &ta);
}

void p256_method_dbl(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a) {
    p256_jacobian ta;
    load(&ta, a);
    p256_point_double(words(&ta), words(&ta));
    store(r, &ta);
}

void p256_method_scalar_mul(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* p,
                            const ec_scalar* scalar) {
    p256_jacobian in, out;
    load(&in, p);
    if (cpu::has(cpu::feature::bmi2, cpu::feature::adx)) {
        p256_scalarmul_adx(words(&out), scalar->words, words(&in));
    } else {
        p256_scalarmul_plain(words(&out), scalar->words, words(&in));
    }
    store(r, &out);
}

void ecp_nistz256_point_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
    const scalar_bytes s = to_bytes(scalar);
    p256_affine a;
    p256_jacobian acc;

    std::uint64_t digit = p256_booth_recode(window(s, 0, 7), 7);
    std::uint64_t magnitude = digit >> 1;
    p256_select_affine(words(&a), base_sub_table(0), static_cast<std::uint32_t>(magnitude));
    negate_if(a.Y, digit);
    std::memcpy(acc.X, a.X, sizeof(a.X));
    std::memcpy(acc.Y, a.Y, sizeof(a.Y));
    // Z is one exactly when the first digit is non-zero; a zero digit leaves the point at infinity.
    const std::uint64_t nonzero = 0 - ((magnitude | (0 - magnitude)) >> 63);
    for (int i = 0; i < 4; i++) acc.Z[i] = kOneMont[i] & nonzero;

    for (int i = 1; i < 37; i++) {
        digit = p256_booth_recode(window(s, 7 * i, 7), 7);
        p256_select_affine(words(&a), base_sub_table(i), static_cast<std::uint32_t>(digit >> 1));
        negate_if(a.Y, digit);
        p256_point_add_affine(words(&acc), words(&acc), words(&a));
    }
    assert_field_width(group);
    store(r, &acc);
}

void ecp_nistz256_points_mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                    const ec_jacobian_point* p, const ec_scalar* p_scalar) {
    QEL_LC_ASSERT(p != nullptr && p_scalar != nullptr && g_scalar != nullptr);
    // The base term on public digits: zero digits are skipped, entries read directly.
    const scalar_bytes s = to_bytes(g_scalar);
    p256_jacobian acc;
    std::uint64_t digit = p256_booth_recode(window(s, 0, 7), 7);
    std::uint64_t magnitude = digit >> 1;
    if (magnitude != 0) {
        const std::uint64_t* entry = base_sub_table(0) + (magnitude - 1) * 8;
        std::memcpy(acc.X, entry, 32);
        std::memcpy(acc.Y, entry + 4, 32);
        std::memcpy(acc.Z, kOneMont, 32);
    } else {
        std::memset(&acc, 0, sizeof(acc));
    }
    if (digit & 1) p256_field_neg(acc.Y, acc.Y);
    for (int i = 1; i < 37; i++) {
        digit = p256_booth_recode(window(s, 7 * i, 7), 7);
        magnitude = digit >> 1;
        if (magnitude == 0) continue;
        p256_affine a;
        std::memcpy(&a, base_sub_table(i) + (magnitude - 1) * 8, sizeof(a));
        if (digit & 1) p256_field_neg(a.Y, a.Y);
        p256_point_add_affine(words(&acc), words(&acc), words(&a));
    }

    p256_jacobian q;
    windowed_mul(group, &q, p, p_scalar);
    // The full addition: it copes with equal inputs and with either input at infinity.
    p256_point_add(words(&acc), words(&acc), words(&q));
    assert_field_width(group);
    store(r, &acc);
}

void p256_scalar_inverse_montgomery(const EC_GROUP*, ec_scalar* out, const ec_scalar* in) {
    enum { X1, X2, X3, X5, X7, X10, X15, X21, X42, X47, X63, XFF, XFFFF, XFFFFFFFF, NUM_POWERS };
    std::uint64_t p[NUM_POWERS][4];
    std::memcpy(p[X1], in->words, 32);
    p256_order_montsqr_n(p[X2], p[X1], 1);
    p256_order_montmul(p[X3], p[X2], p[X1]);
    p256_order_montmul(p[X5], p[X3], p[X2]);
    p256_order_montmul(p[X7], p[X5], p[X2]);
    p256_order_montsqr_n(p[X10], p[X5], 1);
    p256_order_montmul(p[X15], p[X10], p[X5]);
    p256_order_montsqr_n(p[X21], p[X10], 1);
    p256_order_montmul(p[X21], p[X21], p[X1]);
    p256_order_montsqr_n(p[X42], p[X21], 1);
    p256_order_montmul(p[X47], p[X42], p[X5]);
    p256_order_montmul(p[X63], p[X42], p[X21]);
    p256_order_montsqr_n(p[XFF], p[X63], 2);
    p256_order_montmul(p[XFF], p[XFF], p[X3]);
    p256_order_montsqr_n(p[XFFFF], p[XFF], 8);
    p256_order_montmul(p[XFFFF], p[XFFFF], p[XFF]);
    p256_order_montsqr_n(p[XFFFFFFFF], p[XFFFF], 16);
    p256_order_montmul(p[XFFFFFFFF], p[XFFFFFFFF], p[XFFFF]);

    std::uint64_t r[4];
    p256_order_montsqr_n(r, p[XFFFFFFFF], 64);
    p256_order_montmul(r, r, p[XFFFFFFFF]);

    // The remaining bits of n - 2: (squarings, power) pairs.
    static constexpr std::uint8_t kChain[27][2] = {
        {32, XFFFFFFFF}, {6, X47}, {5, X7},   {4, X3}, {5, X15}, {5, X21}, {4, X5}, {3, X5},  {3, X5},
        {5, X7},         {9, X47}, {6, X15},  {2, X1}, {5, X1},  {6, X15}, {5, X7}, {4, X7},  {5, X7},
        {5, X5},         {3, X3},  {10, X47}, {2, X3}, {5, X3},  {5, X3},  {3, X1}, {7, X21}, {6, X15}};
    for (const auto& step : kChain) {
        p256_order_montsqr_n(r, r, step[0]);
        p256_order_montmul(r, r, p[step[1]]);
    }
    std::memcpy(out->words, r, 32);
}

int ecp_nistz256_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* out, const ec_scalar* in) {
    if (!cpu::has(cpu::feature::avx)) return ec_mont_scalar_to_montgomery_inv_vartime(group, out, in);
    QEL_LC_ASSERT(group->order.N.width == P256_LIMBS);
    if (!p256_order_inverse_vartime(out->words, in->words, group->order.N.d)) return 0;
    ec_scalar_to_montgomery(group, out, out);
    return 1;
}

int ecp_nistz256_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r) {
    if (ec_jacobian_is_infinity(group, p)) return 0;
    QEL_LC_ASSERT(group->order.N.width == P256_LIMBS);
    QEL_LC_ASSERT(group->field.N.width == P256_LIMBS);
    static constexpr std::uint64_t kPlainOne[4] = {1, 0, 0, 0};
    std::uint64_t z2[4], rz[4], x[4];
    p256_montmul(z2, p->Z.words, p->Z.words);
    // r is a plain integer, so r * Z^2 comes out plain, as does X times plain one.
    p256_montmul(rz, r->words, z2);
    p256_montmul(x, p->X.words, kPlainOne);
    auto same = [](const std::uint64_t a[4], const std::uint64_t b[4]) {
        std::uint64_t diff = 0;
        for (int i = 0; i < 4; i++) diff |= a[i] ^ b[i];
        return diff == 0;
    };
    if (same(rz, x)) return 1;
    // x mod n = r also when x = r + n, which fits below p only for small r.
    std::uint64_t t[4];
    if (bn_words_add(t, r->words, kN, 4) != 0) return 0;
    if (!bn_words_less_than(t, kP, 4)) return 0;
    p256_montmul(t, t, z2);
    return same(t, x) ? 1 : 0;
}

namespace {

ec_method g_p256_method;
once_guard g_p256_method_once = QEL_LC_ONCE_INIT;

void p256_method_init() {
    const ec_method* generic = ec_mont_method();
    ec_method& m = g_p256_method;
    m = ec_method{};
    m.point_get_affine = ecp_nistz256_get_affine;
    m.point_add = p256_method_add;
    m.point_double = p256_method_dbl;
    m.scalar_mul = p256_method_scalar_mul;
    m.scalar_mul_base = ecp_nistz256_point_mul_base;
    m.mul_public = ecp_nistz256_points_mul_public;
    m.felem_mul = generic->felem_mul;
    m.felem_sqr = generic->felem_sqr;
    m.felem_to_bytes = generic->felem_to_bytes;
    m.felem_from_bytes = generic->felem_from_bytes;
    m.felem_reduce = generic->felem_reduce;
    m.felem_exp = generic->felem_exp;
    m.scalar_inverse_montgomery = p256_scalar_inverse_montgomery;
    m.scalar_to_montgomery_inv_vartime = ecp_nistz256_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ecp_nistz256_cmp_x_coordinate;
}

}  // namespace

const ec_method* ec_p256_method() {
    crypto_run_once(&g_p256_method_once, p256_method_init);
    return &g_p256_method;
}

}  // namespace qel::lc
