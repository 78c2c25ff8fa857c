// Portable AES in bitsliced form: eight blocks travel together as eight 128-bit words, word j
// holding bit j of every byte of the batch. The S-box is a Boolean circuit (inversion in GF(2^8) by
// the power x^254, then the affine map), ShiftRows and MixColumns are fixed shifts and masks, so no
// memory address and no branch depends on key or data.

#include <cstring>
#include <initializer_list>

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

using word = unsigned __int128;

struct batch {
    word w[8];
};

constexpr word repeat32(std::uint32_t lane) {
    word out = 0;
    for (int i = 0; i < 4; ++i) out |= static_cast<word>(lane) << (32 * i);
    return out;
}

constexpr word repeat8(std::uint8_t byte) {
    word out = 0;
    for (int i = 0; i < 16; ++i) out |= static_cast<word>(byte) << (8 * i);
    return out;
}

// Bytes r, r+4, r+8 and r+12 of a word: row r of the AES state in every block.
constexpr word row_mask(int r) { return repeat32(0xffU << (8 * r)); }

inline void swap_move(word& a, word& b, int shift, word mask) {
    const word t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

}  // namespace

// Exchanges bit j of word k with bit k of word j within every byte: an 8x8 bit transposition per
// byte position, its own inverse.
static void aes_bitsliced_transpose(word* w) {
    constexpr word m1 = repeat8(0x55), m2 = repeat8(0x33), m4 = repeat8(0x0f);
    for (int k = 0; k < 8; k += 2) swap_move(w[k], w[k + 1], 1, m1);
    for (int k : {0, 1, 4, 5}) swap_move(w[k], w[k + 2], 2, m2);
    for (int k = 0; k < 4; ++k) swap_move(w[k], w[k + 4], 4, m4);
}

namespace {

// GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1 on bitsliced operands (element bit i in word i).
inline void gf_reduce(word* p) {
    for (int k = 14; k >= 8; --k) {
        p[k - 4] ^= p[k];
        p[k - 5] ^= p[k];
        p[k - 7] ^= p[k];
        p[k - 8] ^= p[k];
    }
}

inline void gf_mul(const word* a, const word* b, word* out) {
    word p[15] = {};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) p[i + j] ^= a[i] & b[j];
    }
    gf_reduce(p);
    for (int i = 0; i < 8; ++i) out[i] = p[i];
}

inline void gf_square(const word* a, word* out) {
    word p[15] = {};
    for (int i = 0; i < 8; ++i) p[2 * i] = a[i];
    gf_reduce(p);
    for (int i = 0; i < 8; ++i) out[i] = p[i];
}

// x^254: the multiplicative inverse, with 0 mapped to 0.
void gf_invert(const word* x, word* out) {
    word x2[8], x3[8], x12[8], x15[8], t[8];
    gf_square(x, x2);
    gf_mul(x2, x, x3);
    gf_square(x3, t);
    gf_square(t, x12);
    gf_mul(x12, x3, x15);
    gf_square(x15, t);   // 30
    gf_square(t, t);     // 60
    gf_square(t, t);     // 120
    gf_square(t, t);     // 240
    gf_mul(t, x12, t);   // 252
    gf_mul(t, x2, out);  // 254
}

}  // namespace

static void aes_bitsliced_sub_bytes(word* w) {
    word inv[8];
    gf_invert(w, inv);
    for (int i = 0; i < 8; ++i) {
        w[i] = inv[i] ^ inv[(i + 4) % 8] ^ inv[(i + 5) % 8] ^ inv[(i + 6) % 8] ^ inv[(i + 7) % 8];
    }
    // The affine constant 0x63: bits 0, 1, 5 and 6.
    w[0] = ~w[0];
    w[1] = ~w[1];
    w[5] = ~w[5];
    w[6] = ~w[6];
}

namespace {

void inv_sub_bytes(word* w) {
    word a[8];
    for (int i = 0; i < 8; ++i) a[i] = w[(i + 2) % 8] ^ w[(i + 5) % 8] ^ w[(i + 7) % 8];
    // The inverse affine constant 0x05: bits 0 and 2.
    a[0] = ~a[0];
    a[2] = ~a[2];
    gf_invert(a, w);
}

inline word rotr128(word x, int bits) { return bits == 0 ? x : (x >> bits) | (x << (128 - bits)); }

void shift_rows(word* w) {
    for (int j = 0; j < 8; ++j) {
        word out = 0;
        for (int r = 0; r < 4; ++r) out |= rotr128(w[j], 32 * r) & row_mask(r);
        w[j] = out;
    }
}

void inv_shift_rows(word* w) {
    for (int j = 0; j < 8; ++j) {
        word out = 0;
        for (int r = 0; r < 4; ++r) out |= rotr128(w[j], (128 - 32 * r) % 128) & row_mask(r);
        w[j] = out;
    }
}

// Within each 32-bit lane (one column), byte b takes byte b+1 (rot8) or b+2 (rot16).
inline word rot8(word x) { return ((x >> 8) & repeat32(0x00ffffffU)) | ((x << 24) & repeat32(0xff000000U)); }
inline word rot16(word x) { return ((x >> 16) & repeat32(0x0000ffffU)) | ((x << 16) & repeat32(0xffff0000U)); }

inline void xtime(const word* a, word* out) {
    out[0] = a[7];
    out[1] = a[0] ^ a[7];
    out[2] = a[1];
    out[3] = a[2] ^ a[7];
    out[4] = a[3] ^ a[7];
    out[5] = a[4];
    out[6] = a[5];
    out[7] = a[6];
}

}  // namespace

// out[r] = 2(a[r] ^ a[r+1]) ^ a[r+1] ^ a[r+2] ^ a[r+3] in every column.
static void aes_bitsliced_mix_columns(word* w) {
    word t[8], t2[8];
    for (int j = 0; j < 8; ++j) t[j] = w[j] ^ rot8(w[j]);
    xtime(t, t2);
    for (int j = 0; j < 8; ++j) {
        const word r1 = rot8(w[j]);
        w[j] = t2[j] ^ r1 ^ rot16(w[j]) ^ rot16(r1);
    }
}

namespace {

// InvMixColumns = MixColumns after u[r] = a[r] ^ 4(a[r] ^ a[r+2]).
void inv_mix_columns(word* w) {
    word v[8], v2[8], v4[8];
    for (int j = 0; j < 8; ++j) v[j] = w[j] ^ rot16(w[j]);
    xtime(v, v2);
    xtime(v2, v4);
    for (int j = 0; j < 8; ++j) w[j] ^= v4[j];
    aes_bitsliced_mix_columns(w);
}

inline void add_round_key(word* w, const batch& k) {
    for (int j = 0; j < 8; ++j) w[j] ^= k.w[j];
}

void load_batch(batch& b, const std::uint8_t* blocks, std::size_t count) {
    std::memset(&b, 0, sizeof(b));
    for (std::size_t k = 0; k < count; ++k) std::memcpy(&b.w[k], blocks + 16 * k, 16);
    aes_bitsliced_transpose(b.w);
}

void store_batch(batch& b, std::uint8_t* blocks, std::size_t count) {
    aes_bitsliced_transpose(b.w);
    for (std::size_t k = 0; k < count; ++k) std::memcpy(blocks + 16 * k, &b.w[k], 16);
}

// Every round key as a batch: eight copies, transposed.
void expand_round_keys(const aes_key_schedule* key, batch* out) {
    QEL_LC_ASSERT(key->rounds == 10 || key->rounds == 12 || key->rounds == 14);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    for (unsigned i = 0; i <= key->rounds; ++i) {
        std::uint8_t copies[128];
        for (int k = 0; k < 8; ++k) std::memcpy(copies + 16 * k, bytes + 16 * i, 16);
        load_batch(out[i], copies, 8);
        mem_cleanse(copies, sizeof(copies));
    }
}

}  // namespace

static void aes_bitsliced_encrypt_batch(word* w, const batch* round_keys, unsigned rounds) {
    add_round_key(w, round_keys[0]);
    for (unsigned r = 1; r < rounds; ++r) {
        aes_bitsliced_sub_bytes(w);
        shift_rows(w);
        aes_bitsliced_mix_columns(w);
        add_round_key(w, round_keys[r]);
    }
    aes_bitsliced_sub_bytes(w);
    shift_rows(w);
    add_round_key(w, round_keys[rounds]);
}

static void aes_bitsliced_decrypt_batch(word* w, const batch* round_keys, unsigned rounds) {
    add_round_key(w, round_keys[rounds]);
    for (unsigned r = rounds - 1; r >= 1; --r) {
        inv_shift_rows(w);
        inv_sub_bytes(w);
        add_round_key(w, round_keys[r]);
        inv_mix_columns(w);
    }
    inv_shift_rows(w);
    inv_sub_bytes(w);
    add_round_key(w, round_keys[0]);
}

namespace {

std::uint32_t sub_word(std::uint32_t x) {
    batch b;
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, &x, 4);
    load_batch(b, bytes, 1);
    aes_bitsliced_sub_bytes(b.w);
    store_batch(b, bytes, 1);
    std::uint32_t out;
    std::memcpy(&out, bytes, 4);
    mem_cleanse(bytes, sizeof(bytes));
    mem_cleanse(&b, sizeof(b));
    return out;
}

inline std::uint32_t rot_word(std::uint32_t x) { return (x >> 8) | (x << 24); }

}  // namespace

int aes_portable_set_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    unsigned nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return 1;
    }
    const unsigned rounds = nk + 6;
    schedule->rounds = rounds;
    std::uint32_t* w = schedule->round_keys;
    std::memcpy(w, key, 4 * nk);
    std::uint32_t rcon = 1;
    for (unsigned i = nk; i < 4 * (rounds + 1); ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = sub_word(rot_word(temp)) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    return 0;
}

void aes_portable_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    batch keys[15];
    expand_round_keys(key, keys);
    batch b;
    load_batch(b, in, 1);
    aes_bitsliced_encrypt_batch(b.w, keys, key->rounds);
    store_batch(b, out, 1);
    mem_cleanse(keys, sizeof(keys));
    mem_cleanse(&b, sizeof(b));
}

void aes_portable_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const aes_key_schedule* key) {
    batch keys[15];
    expand_round_keys(key, keys);
    batch b;
    load_batch(b, in, 1);
    aes_bitsliced_decrypt_batch(b.w, keys, key->rounds);
    store_batch(b, out, 1);
    mem_cleanse(keys, sizeof(keys));
    mem_cleanse(&b, sizeof(b));
}

void aes_portable_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                               const aes_key_schedule* key, const std::uint8_t counter[16]) {
    if (blocks == 0) return;
    batch keys[15];
    expand_round_keys(key, keys);
    std::uint32_t ctr = (std::uint32_t{counter[12]} << 24) | (std::uint32_t{counter[13]} << 16) |
                        (std::uint32_t{counter[14]} << 8) | counter[15];
    std::uint8_t stream[128];
    while (blocks > 0) {
        for (int k = 0; k < 8; ++k) {
            std::uint8_t* block = stream + 16 * k;
            std::memcpy(block, counter, 12);
            const std::uint32_t c = ctr + static_cast<std::uint32_t>(k);
            block[12] = static_cast<std::uint8_t>(c >> 24);
            block[13] = static_cast<std::uint8_t>(c >> 16);
            block[14] = static_cast<std::uint8_t>(c >> 8);
            block[15] = static_cast<std::uint8_t>(c);
        }
        batch b;
        load_batch(b, stream, 8);
        aes_bitsliced_encrypt_batch(b.w, keys, key->rounds);
        store_batch(b, stream, 8);
        const std::size_t now = blocks < 8 ? blocks : 8;
        for (std::size_t i = 0; i < 16 * now; ++i) out[i] = in[i] ^ stream[i];
        in += 16 * now;
        out += 16 * now;
        blocks -= now;
        ctr += 8;
    }
    mem_cleanse(stream, sizeof(stream));
    mem_cleanse(keys, sizeof(keys));
}

}  // namespace qel::lc
