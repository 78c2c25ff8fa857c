// GHASH and the GCM engine: every GHASH row against the portable one, the NIST GCM vectors
// through the engine (all three key sizes), nonces of any length and messages cut into pieces of
// any size against the reference, and the engine's limits and finalisation.

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/cipher/tests/guard_page.h"
#include "crypto/fipsmodule/cipher/gcm.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;

bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

struct engine_key {
    aes_key_schedule schedule{};
    gcm_key gcm{};
    aes_ctr32_fn ctr32 = nullptr;
    explicit engine_key(const bytes& key) { ctr32 = aes_ctr_set_key(&schedule, &gcm, nullptr, key.data(), key.size()); }

    void start(gcm_context& ctx, const bytes& nonce) const {
        std::memset(&ctx, 0, sizeof(ctx));
        std::memcpy(&ctx.key_copy, &gcm, sizeof(gcm));
        gcm_set_nonce(&ctx, &schedule, nonce.data(), nonce.size());
    }
};

// Seals with the engine, feeding AAD and message in the pieces that `cut` chooses.
template <typename Cut>
bytes engine_seal(const engine_key& key, const bytes& nonce, const bytes& aad, const bytes& plain, Cut cut,
                  bool in_place, bool by_block = false) {
    gcm_context ctx;
    key.start(ctx, nonce);
    for (std::size_t off = 0; off < aad.size();) {
        const std::size_t n = std::min(cut(), aad.size() - off);
        EXPECT_EQ(gcm_absorb_aad(&ctx, aad.data() + off, n), 1);
        off += n;
    }
    bytes out = plain;
    out.resize(plain.size() + 16);
    for (std::size_t off = 0; off < plain.size();) {
        const std::size_t n = std::min(cut(), plain.size() - off);
        const std::uint8_t* in = in_place ? out.data() + off : plain.data() + off;
        const int ok = by_block ? gcm_encrypt_by_block(&ctx, &key.schedule, in, out.data() + off, n)
                                : gcm_encrypt_ctr32(&ctx, &key.schedule, in, out.data() + off, n, key.ctr32);
        EXPECT_EQ(ok, 1);
        off += n;
    }
    gcm_compute_tag(&ctx, out.data() + plain.size(), 16);
    return out;
}

// Opens with the engine in pieces; nullopt-like empty result with `ok` false on a bad tag.
template <typename Cut>
bool engine_open(const engine_key& key, const bytes& nonce, const bytes& aad, const bytes& sealed, std::size_t tag_len,
                 Cut cut, bytes& plain, bool in_place = true) {
    gcm_context ctx;
    key.start(ctx, nonce);
    EXPECT_EQ(gcm_absorb_aad(&ctx, aad.data(), aad.size()), 1);
    const std::size_t len = sealed.size() - tag_len;
    plain.assign(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(len));
    if (!in_place) std::fill(plain.begin(), plain.end(), 0xee);
    for (std::size_t off = 0; off < len;) {
        const std::size_t n = std::min(cut(), len - off);
        const std::uint8_t* in = in_place ? plain.data() + off : sealed.data() + off;
        EXPECT_EQ(gcm_decrypt_ctr32(&ctx, &key.schedule, in, plain.data() + off, n, key.ctr32), 1);
        off += n;
    }
    if (tag_len == GCM_TAG_LEN) return gcm_check_tag(&ctx, sealed.data() + len, tag_len) == 1;
    // A truncated tag is compared as the AEAD compares it: against the start of the computed one.
    std::uint8_t computed[16];
    gcm_compute_tag(&ctx, computed, sizeof(computed));
    return std::memcmp(computed, sealed.data() + len, tag_len) == 0;
}

auto whole() {
    return [] { return ~std::size_t{0}; };
}

TEST(ghash, every_row_this_processor_has_agrees_with_the_portable_one) {
    std::mt19937 rng(7);
    struct row {
        const char* name;
        bool present;
        void (*init)(std::uint8_t[16][16], const std::uint64_t[2]);
        ghash_mul_fn mul;
        ghash_blocks_fn blocks;
    };
    const bool clmul = gcm_clmul_capable() != 0;
    const bool avx = clmul && cpu::has(cpu::feature::avx, cpu::feature::movbe);
    const row rows[] = {
#if defined(__x86_64__)
        {"clmul", clmul, ghash_init_clmul, ghash_mul_clmul, ghash_blocks_clmul},
        {"avx", avx, ghash_init_avx, ghash_mul_avx, ghash_blocks_avx},
        {"ssse3", cpu::has(cpu::feature::ssse3), ghash_init_nibble_table, ghash_mul_ssse3, ghash_blocks_ssse3},
#endif
        {"portable", true, ghash_init_portable, gcm_gmult_portable, gcm_ghash_portable},
    };
    for (int trial = 0; trial < 20; ++trial) {
        const std::uint64_t h[2] = {trial == 0 ? 0 : (std::uint64_t{rng()} << 32 | rng()),
                                    trial == 0 ? 0 : (std::uint64_t{rng()} << 32 | rng())};
        const bytes acc0 = random_bytes(rng, 16);
        const bytes data = random_bytes(rng, 16 * (trial + 1) + 8);
        std::uint8_t table[16][16];
        ghash_init_portable(table, h);
        bytes ref_single = acc0, ref_bulk = acc0;
        gcm_gmult_portable(ref_single.data(), table);
        gcm_ghash_portable(ref_bulk.data(), table, data.data(), data.size());
        if (trial == 0) {
            EXPECT_EQ(ref_single, bytes(16, 0)) << "H = 0 makes every product 0";
            std::uint8_t zero[16][16] = {};
            EXPECT_EQ(std::memcmp(table, zero, sizeof(zero)), 0);
#if defined(__x86_64__)
            ghash_init_nibble_table(table, h);
            EXPECT_EQ(std::memcmp(table, zero, sizeof(zero)), 0);
#endif
        }
        for (const row& r : rows) {
            if (!r.present) continue;
            SCOPED_TRACE(r.name);
            r.init(table, h);
            bytes single = acc0, bulk = acc0;
            r.mul(single.data(), table);
            r.blocks(bulk.data(), table, data.data(), data.size());
            EXPECT_EQ(single, ref_single);
            EXPECT_EQ(bulk, ref_bulk);
        }
    }
}

// Each mask run must take the AES implementation, GHASH row and GCM path it is named after, and a
// key set up in it must carry that path.
TEST(gcm, each_mask_run_chooses_its_path) {
    using cpu::feature;
    if (!testing::processor_has(feature::aesni, feature::ssse3, feature::fxsr, feature::pclmul, feature::avx,
                                feature::movbe)) {
        GTEST_SKIP() << "the processor lacks one of the GCM kernel features";
    }
    struct row {
        std::string mask;
        const char* aes;
        const char* ghash;
        const char* gcm;
    };
    // The vector kernels take AES-NI keys wherever AVX-512 F/DQ/BW/VL, VAES and VPCLMULQDQ remain,
    // whatever else a mask clears; clearing VAES hands them back to the stitched kernels.
    const bool vector = testing::processor_has(feature::avx512f, feature::avx512dq, feature::avx512bw,
                                               feature::avx512vl, feature::vaes, feature::vpclmulqdq);
    auto aesni_path = [vector](const char* otherwise) { return vector ? "vaes_avx512" : otherwise; };
    const row rows[] = {
        {"", "aesni", "avx", aesni_path("stitched")},
        {testing::clearing_mask({feature::vaes}), "aesni", "avx", "stitched"},
        {testing::clearing_mask({feature::avx}), "aesni", "clmul", aesni_path("clmul")},
        {testing::clearing_mask({feature::pclmul}), "aesni", "ssse3", aesni_path("ssse3")},
        {testing::clearing_mask({feature::pclmul, feature::ssse3}), "aesni", "portable", aesni_path("portable")},
        {testing::clearing_mask({feature::aesni}), "vpaes", "avx", "avx"},
        {testing::clearing_mask({feature::aesni, feature::ssse3}), "portable", "avx", "avx"},
        {testing::clearing_mask_every(), "portable", "portable", "portable"},
    };
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(aes_choose().name, r->aes);
    EXPECT_STREQ(ghash_choose().name, r->ghash);
    const cpu::choice<gcm_impl> gcm = gcm_choose(aes_choose().impl->aesni);
    EXPECT_STREQ(gcm.name, r->gcm);
    const engine_key key(bytes(16, 7));
    EXPECT_EQ(key.gcm.use_hw_kernels, gcm.impl.vector     ? GCM_VECTOR_KERNELS
                                      : gcm.impl.stitched ? GCM_STITCHED_KERNELS
                                                          : 0);
    EXPECT_EQ(key.gcm.ghash_blocks, gcm.impl.ghash->blocks);
}

TEST(ghash, bulk_ignores_a_partial_tail) {
    const std::uint64_t h[2] = {0x66e94bd4ef8a2c3bULL, 0x884cfa59ca342b2eULL};
    std::uint8_t table[16][16];
    ghash_init_portable(table, h);
    bytes data(40, 0x5a);
    bytes a(16, 1), b(16, 1);
    gcm_ghash_portable(a.data(), table, data.data(), 40);
    gcm_ghash_portable(b.data(), table, data.data(), 32);
    EXPECT_EQ(a, b);
#if defined(__x86_64__)
    if (cpu::has(cpu::feature::ssse3)) {
        ghash_init_nibble_table(table, h);
        bytes c(16, 1);
        ghash_blocks_ssse3(c.data(), table, data.data(), 40);
        EXPECT_EQ(c, a);
    }
#endif
}

TEST(gcm, nist_encryption_vectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "cryptography vectors not installed";
    for (const char* name : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"}) {
        int checked = 0;
        for (const auto& r : test_vectors::read_records(*dir / "ciphers/AES/GCM" / name)) {
            if (r.number("Count") >= 3) continue;
            const engine_key key(r.hex("Key"));
            const bytes sealed = engine_seal(key, r.hex("IV"), r.hex("AAD"), r.hex("PT"), whole(), false);
            const bytes ct = r.hex("CT"), tag = r.hex("Tag");
            ASSERT_EQ(bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(ct.size())), ct)
                << name << " line " << r.line;
            ASSERT_EQ(bytes(sealed.begin() + static_cast<std::ptrdiff_t>(ct.size()),
                            sealed.begin() + static_cast<std::ptrdiff_t>(ct.size() + tag.size())),
                      tag)
                << name << " line " << r.line;
            ++checked;
        }
        EXPECT_GT(checked, 100) << name;
    }
}

TEST(gcm, nist_decryption_vectors_including_forgeries) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "cryptography vectors not installed";
    for (const char* name : {"gcmDecrypt128.rsp", "gcmDecrypt192.rsp", "gcmDecrypt256.rsp"}) {
        for (const auto& r : test_vectors::read_records(*dir / "ciphers/AES/GCM" / name)) {
            if (r.number("Count") >= 3) continue;
            const engine_key key(r.hex("Key"));
            bytes sealed = r.hex("CT");
            const bytes tag = r.hex("Tag");
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            bytes plain;
            const bool ok = engine_open(key, r.hex("IV"), r.hex("AAD"), sealed, tag.size(), whole(), plain);
            if (!r.has("PT")) {  // a forgery: the record says FAIL instead
                EXPECT_FALSE(ok) << name << " line " << r.line;
            } else {
                EXPECT_TRUE(ok) << name << " line " << r.line;
                EXPECT_EQ(plain, r.hex("PT")) << name << " line " << r.line;
            }
        }
    }
}

TEST(gcm, nonces_of_any_length_match_the_reference) {
    std::mt19937 rng(3);
    for (std::size_t key_len : {16U, 24U, 32U}) {
        const bytes key_bytes = random_bytes(rng, key_len);
        const engine_key key(key_bytes);
        const char* name = key_len == 16 ? "AES-128-GCM" : key_len == 24 ? "AES-192-GCM" : "AES-256-GCM";
        for (std::size_t nonce_len : {1U, 8U, 12U, 13U, 16U, 17U, 60U, 128U}) {
            const bytes nonce = random_bytes(rng, nonce_len);
            const bytes aad = random_bytes(rng, 13);
            const bytes plain = random_bytes(rng, 77);
            EXPECT_EQ(engine_seal(key, nonce, aad, plain, whole(), false),
                      oracle::aead_seal(name, key_bytes, nonce, aad, plain).value())
                << name << " nonce " << nonce_len;
        }
    }
}

// Every length 0-600 and the sizes around the chunk and kernel boundaries, cut at random into
// pieces, in place and out of place, sealed and opened.
TEST(gcm, messages_in_pieces_of_any_size_match_the_reference) {
    std::mt19937 rng(11);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (std::size_t b : {256U, 512U, 1024U, 3072U, 16384U}) {
        for (std::size_t d : {b - 17, b - 1, b, b + 1, b + 15, b + 16, b + 129}) lengths.push_back(d);
    }
    for (std::size_t key_len : {16U, 32U}) {
        const bytes key_bytes = random_bytes(rng, key_len);
        const engine_key key(key_bytes);
        const char* name = key_len == 16 ? "AES-128-GCM" : "AES-256-GCM";
        for (std::size_t len : lengths) {
            const bytes nonce = random_bytes(rng, 12);
            const bytes aad = random_bytes(rng, len % 3 == 0 ? 13 : len % 41);
            const bytes plain = random_bytes(rng, len);
            const bytes expected = oracle::aead_seal(name, key_bytes, nonce, aad, plain).value();
            std::uniform_int_distribution<std::size_t> piece(1, len % 2 == 0 ? 40 : 700);
            auto cut = [&] { return piece(rng); };
            const bool in_place = (len % 4) >= 2;
            ASSERT_EQ(engine_seal(key, nonce, aad, plain, cut, in_place), expected) << name << " length " << len;
            if (len % 5 == 0) {
                ASSERT_EQ(engine_seal(key, nonce, aad, plain, cut, !in_place, true), expected)
                    << name << " by block, length " << len;
            }
            bytes opened;
            ASSERT_TRUE(engine_open(key, nonce, aad, expected, 16, cut, opened)) << len;
            ASSERT_EQ(opened, plain);
        }
    }
}

TEST(gcm, published_piece_pattern_gives_one_call_results) {
    std::mt19937 rng(5);
    const bytes key_bytes = random_bytes(rng, 16);
    const engine_key key(key_bytes);
    const bytes nonce = random_bytes(rng, 12), aad = random_bytes(rng, 16),
                plain = random_bytes(rng, 1 + 17 + 3072 + 5);
    const std::size_t message_pieces[] = {1, 17, 3072, 5};
    const std::size_t aad_pieces[] = {13, 3};
    std::size_t i = 0;
    bool in_aad = true;
    auto cut = [&]() -> std::size_t {
        if (in_aad) {
            const std::size_t n = aad_pieces[i++];
            if (i == 2) {
                in_aad = false;
                i = 0;
            }
            return n;
        }
        return message_pieces[i++];
    };
    EXPECT_EQ(engine_seal(key, nonce, aad, plain, cut, false), engine_seal(key, nonce, aad, plain, whole(), false));
}

#if defined(__x86_64__)
// The stitched kernels across the 32-bit counter wrap, against counter mode and bulk GHASH.
TEST(gcm, stitched_kernels_wrap_the_counter_like_the_generic_steps) {
    if (!gcm_choose(aes_choose().impl->aesni).impl.stitched) GTEST_SKIP() << "no stitched kernels on this run";
    std::mt19937 rng(9);
    const engine_key key(random_bytes(rng, 32));
    const bytes plain = random_bytes(rng, 384 + 40);
    bytes counter = random_bytes(rng, 16);
    counter[12] = counter[13] = counter[14] = 0xff;
    counter[15] = 0xfc;
    for (bool encrypt : {true, false}) {
        bytes out(plain.size()), c1 = counter;
        std::uint8_t acc1[16] = {1, 2, 3};
        const std::size_t done = encrypt ? aesni_gcm_encrypt(plain.data(), out.data(), plain.size(), &key.schedule,
                                                             c1.data(), key.gcm.ghash_table, acc1)
                                         : aesni_gcm_decrypt(plain.data(), out.data(), plain.size(), &key.schedule,
                                                             c1.data(), key.gcm.ghash_table, acc1);
        ASSERT_EQ(done, 384U);
        bytes expected(done);
        key.ctr32(plain.data(), expected.data(), done / 16, &key.schedule, counter.data());
        EXPECT_EQ(bytes(out.begin(), out.begin() + 384), expected);
        std::uint8_t acc2[16] = {1, 2, 3};
        key.gcm.ghash_blocks(acc2, key.gcm.ghash_table, encrypt ? expected.data() : plain.data(), done);
        EXPECT_EQ(bytes(acc1, acc1 + 16), bytes(acc2, acc2 + 16));
        bytes next = counter;
        next[12] = next[13] = next[14] = 0;
        next[15] = static_cast<std::uint8_t>(0xfc + 24);
        EXPECT_EQ(c1, next);
    }
}
#endif

// The vector kernels on every length up to 2048 and around 16, 32, 48 and 96 blocks, for each key
// size, sealed and opened whole and in random pieces (so every unfinished-block continuation runs,
// 16 pending included), in place and out of place.
TEST(gcm, vector_kernel_lengths_and_pieces_match_the_reference) {
    if (!gcm_choose(aes_choose().impl->aesni).impl.vector) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(23);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 2048; ++n) lengths.push_back(n);
    for (std::size_t blocks : {16U, 32U, 48U, 96U, 144U}) {
        for (std::size_t d : {blocks * 16 + 2048 - 17, blocks * 16 + 4096, blocks * 16 + 4096 + 255}) {
            lengths.push_back(d);
        }
    }
    for (std::size_t key_len : {16U, 24U, 32U}) {
        const bytes key_bytes = random_bytes(rng, key_len);
        const engine_key key(key_bytes);
        const char* name = key_len == 16 ? "AES-128-GCM" : key_len == 24 ? "AES-192-GCM" : "AES-256-GCM";
        for (std::size_t len : lengths) {
            const bytes nonce = random_bytes(rng, len % 7 == 0 ? 16 : 12);
            const bytes aad = random_bytes(rng, len % 29);
            const bytes plain = random_bytes(rng, len);
            const bytes expected = oracle::aead_seal(name, key_bytes, nonce, aad, plain).value();
            ASSERT_EQ(engine_seal(key, nonce, aad, plain, whole(), len % 2 == 0), expected) << name << " " << len;
            // Pieces of 1-15 bytes, exact 256-byte pieces (which leave a complete block pending) and
            // long ones, in a random mix.
            const std::size_t sizes[] = {1, 3, 15, 16, 17, 256, 257, 511, 767, 768, 1279};
            std::uniform_int_distribution<std::size_t> pick(0, std::size(sizes) - 1);
            auto cut = [&] { return sizes[pick(rng)]; };
            ASSERT_EQ(engine_seal(key, nonce, aad, plain, cut, len % 2 == 1), expected) << name << " pieces " << len;
            bytes opened;
            ASSERT_TRUE(engine_open(key, nonce, aad, expected, 16, whole(), opened, len % 2 == 1))
                << name << " " << len;
            ASSERT_EQ(opened, plain) << name << " " << len;
            ASSERT_TRUE(engine_open(key, nonce, aad, expected, 16, cut, opened, len % 2 == 0)) << name << " " << len;
            ASSERT_EQ(opened, plain) << name << " pieces " << len;
        }
    }
}

// The 32-bit counter wraps inside one call (and inside a 16-block group) exactly as the engine's
// own steps wrap it: the same key run once by a vector kernel and once by the engine from a counter
// block 1 to 48 blocks short of 2^32, in both directions. Those starting points put every last
// counter byte from 0xd0 to 0xff at the start of the groups and final blocks, where the kernels
// choose between adding to that byte alone and adding to the whole 32-bit counter.
TEST(gcm, vector_kernel_wraps_the_counter_like_the_engine) {
    if (!gcm_choose(aes_choose().impl->aesni).impl.vector) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(31);
    for (std::size_t key_len : {16U, 24U, 32U}) {
        const engine_key key(random_bytes(rng, key_len));
        engine_key plain_engine = key;
        plain_engine.gcm.use_hw_kernels = 0;
        for (std::uint32_t before_wrap = 1; before_wrap <= 48; ++before_wrap) {
            for (std::size_t len : {200U, 256U, 300U, 511U, 777U, 1023U, 1279U, 1300U, 2000U, 2048U}) {
                for (bool encrypt : {true, false}) {
                    const bytes nonce = random_bytes(rng, 12), in = random_bytes(rng, len);
                    gcm_context vec, ref;
                    key.start(vec, nonce);
                    plain_engine.start(ref, nonce);
                    // The kernel's counter block holds the last counter used, byte-reversed; the
                    // engine's the next one in the standard order.
                    const std::uint32_t last = 0u - before_wrap;
                    bytes standard(ref.counter_block, ref.counter_block + 16);
                    for (int i = 0; i < 4; ++i) standard[12 + i] = static_cast<std::uint8_t>(last >> (24 - 8 * i));
                    std::reverse_copy(standard.begin(), standard.end(), vec.counter_block);
                    const std::uint32_t next = last + 1;
                    for (int i = 0; i < 4; ++i) {
                        ref.counter_block[12 + i] = static_cast<std::uint8_t>(next >> (24 - 8 * i));
                    }
                    auto run = encrypt ? gcm_encrypt_ctr32 : gcm_decrypt_ctr32;
                    bytes out_vec(len), out_ref(len);
                    ASSERT_EQ(run(&vec, &key.schedule, in.data(), out_vec.data(), len, key.ctr32), 1);
                    ASSERT_EQ(run(&ref, &key.schedule, in.data(), out_ref.data(), len, key.ctr32), 1);
                    ASSERT_EQ(out_vec, out_ref) << key_len << " " << before_wrap << " " << len << " " << encrypt;
                    std::uint8_t tag_vec[16], tag_ref[16];
                    gcm_compute_tag(&vec, tag_vec, 16);
                    gcm_compute_tag(&ref, tag_ref, 16);
                    ASSERT_EQ(bytes(tag_vec, tag_vec + 16), bytes(tag_ref, tag_ref + 16))
                        << key_len << " " << before_wrap << " " << len << " " << encrypt;
                }
            }
        }
    }
}

// A schedule of the portable round counts cannot run in the vector kernel: the operation fails.
TEST(gcm, vector_kernel_refuses_a_schedule_it_cannot_run) {
    if (!gcm_choose(aes_choose().impl->aesni).impl.vector) GTEST_SKIP() << "no vector kernels on this run";
    engine_key key(bytes(16, 9));
    gcm_context ctx;
    key.start(ctx, bytes(12, 1));
    aes_key_schedule odd = key.schedule;
    odd.rounds = 10;
    std::uint8_t in[40] = {}, out[40] = {};
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &odd, in, out, sizeof(in), key.ctr32), 0);
    EXPECT_EQ(gcm_encrypt_by_block(&ctx, &odd, in, out, sizeof(in)), 0);
    EXPECT_EQ(ctx.msg_len, 0U);
}

TEST(gcm, limits_order_and_finalisation) {
    const engine_key key(bytes(16, 0x42));
    const bytes nonce(12, 1);
    std::uint8_t buf[32] = {};
    gcm_context ctx;

    key.start(ctx, nonce);
    ctx.msg_len = GCM_MAX_MESSAGE - 16;
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, buf, buf, 16, key.ctr32), 1);
    EXPECT_EQ(ctx.msg_len, GCM_MAX_MESSAGE);
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, buf, buf, 1, key.ctr32), 0);

    key.start(ctx, nonce);
    EXPECT_EQ(gcm_absorb_aad(&ctx, buf, 3), 1);
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, buf, buf, 1, key.ctr32), 1);
    EXPECT_EQ(gcm_absorb_aad(&ctx, buf, 1), 0) << "AAD after message data";

    key.start(ctx, nonce);
    ctx.aad_len = GCM_MAX_AAD - 2;
    EXPECT_EQ(gcm_absorb_aad(&ctx, buf, 2), 1);
    EXPECT_EQ(gcm_absorb_aad(&ctx, buf, 1), 0);

    // 13 bytes of AAD and no message: the padded AAD block is closed once, at finalisation.
    const bytes aad(13, 0x77);
    const bytes sealed = engine_seal(key, nonce, aad, {}, whole(), false);
    EXPECT_EQ(sealed, oracle::aead_seal("AES-128-GCM", bytes(16, 0x42), nonce, aad, {}).value());

    key.start(ctx, nonce);
    gcm_absorb_aad(&ctx, aad.data(), aad.size());
    // A correct prefix is not a tag: every length but the full one is refused.
    for (std::size_t short_len : {0U, 1U, 4U, 8U, 12U, 15U}) {
        EXPECT_EQ(gcm_check_tag(&ctx, sealed.data(), short_len), 0) << short_len;
    }
    EXPECT_EQ(gcm_check_tag(&ctx, sealed.data(), 16), 1) << "a second finalisation keeps the tag";
    EXPECT_EQ(gcm_check_tag(&ctx, sealed.data(), 17), 0);
    EXPECT_EQ(gcm_check_tag(&ctx, nullptr, 16), 0);
    bytes forged = sealed;
    forged[15] ^= 1;
    EXPECT_EQ(gcm_check_tag(&ctx, forged.data(), 16), 0) << "the last byte counts too";
    std::uint8_t again[16];
    gcm_compute_tag(&ctx, again, 16);
    EXPECT_EQ(bytes(again, again + 16), sealed);
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, buf, buf, 0, key.ctr32), 0) << "finalised contexts take no data";

    // A schedule with a round count no implementation builds fails instead of encrypting wrongly.
    key.start(ctx, nonce);
    aes_key_schedule broken = key.schedule;
    broken.rounds = 7;
    std::memset(buf, 0x61, sizeof(buf));
    EXPECT_EQ(gcm_encrypt_ctr32(&ctx, &broken, buf, buf, sizeof(buf), key.ctr32), 0);
    EXPECT_EQ(gcm_decrypt_by_block(&ctx, &broken, buf, buf, sizeof(buf)), 0);
    EXPECT_EQ(buf[0], 0x61);
}

#if defined(__x86_64__)
bool vector_kernels_run() { return gcm_choose(aes_choose().impl->aesni).impl.vector; }

// After every piece the decryption kernel leaves the context as the encryption kernel leaves it
// after the same piece: the same counter block, partial count, unused keystream and accumulator.
// That includes exactly 256 bytes after any unfinished block, where both leave the sixteenth block
// whole with its multiplication by H still owed (partial 16), and no other length does. Pieces
// are chosen to reach every path, each after any other.
TEST(gcm, vector_decryption_leaves_the_encryption_kernels_state_after_every_piece) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(41);
    const std::size_t sizes[] = {1,    3,    15,   16,   17,   100,  255,  256,  257,  272,  496,
                                 511,  512,  513,  528,  767,  768,  769,  784,  1008, 1023, 1024,
                                 1279, 1280, 1536, 1791, 2047, 2048, 2304, 2559, 4000};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(sizes) - 1);
    for (std::size_t key_len : {16U, 24U, 32U}) {
        const engine_key key(random_bytes(rng, key_len));
        for (int trial = 0; trial < 60; ++trial) {
            gcm_context enc, dec;
            const bytes nonce = random_bytes(rng, trial % 3 == 0 ? 20 : 12), aad = random_bytes(rng, trial % 20);
            key.start(enc, nonce);
            key.start(dec, nonce);
            ASSERT_EQ(gcm_absorb_aad(&enc, aad.data(), aad.size()), 1);
            ASSERT_EQ(gcm_absorb_aad(&dec, aad.data(), aad.size()), 1);
            for (int piece = 0; piece < 8; ++piece) {
                const std::size_t n = sizes[pick(rng)];
                const bytes plain = random_bytes(rng, n);
                bytes ct(n), out(n);
                ASSERT_EQ(gcm_encrypt_ctr32(&enc, &key.schedule, plain.data(), ct.data(), n, key.ctr32), 1);
                const bool in_place = piece % 2 == 1;
                // Bytes that complete a block the previous piece left unfinished come first.
                const std::size_t owed = dec.msg_partial == 0 ? 0 : std::min<std::size_t>(n, 16 - dec.msg_partial);
                if (in_place) out = ct;
                ASSERT_EQ(
                    gcm_decrypt_ctr32(&dec, &key.schedule, in_place ? out.data() : ct.data(), out.data(), n, key.ctr32),
                    1);
                SCOPED_TRACE(::testing::Message()
                             << key_len << " trial " << trial << " piece " << piece << " of " << n);
                ASSERT_EQ(out, plain);
                ASSERT_EQ(bytes(dec.counter_block, dec.counter_block + 16),
                          bytes(enc.counter_block, enc.counter_block + 16));
                const std::uint32_t partial = dec.msg_partial;
                ASSERT_EQ(partial, enc.msg_partial);
                ASSERT_EQ(partial == 16, n - owed == 256U) << "exactly 256 bytes leave a whole block pending";
                ASSERT_EQ(bytes(dec.ghash_acc, dec.ghash_acc + 16), bytes(enc.ghash_acc, enc.ghash_acc + 16));
                // The keystream still unused, kept only while a block is unfinished.
                if (partial != 0) {
                    ASSERT_EQ(bytes(dec.keystream_block + partial, dec.keystream_block + 16),
                              bytes(enc.keystream_block + partial, enc.keystream_block + 16));
                }
            }
            std::uint8_t tag_enc[16], tag_dec[16];
            gcm_compute_tag(&enc, tag_enc, 16);
            gcm_compute_tag(&dec, tag_dec, 16);
            EXPECT_EQ(bytes(tag_dec, tag_dec + 16), bytes(tag_enc, tag_enc + 16));
        }
    }
}

// Called directly, either vector kernel does nothing for an empty piece or a schedule whose round
// count it has no body for: context and output stay as they were.
TEST(gcm, vector_kernels_leave_everything_for_an_empty_piece_or_a_foreign_round_count) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    const engine_key key(bytes(32, 0x35));
    const bytes in(300, 0x44);
    for (bool encrypt : {true, false}) {
        gcm_context ctx;
        key.start(ctx, bytes(12, 2));
        bytes out(300, 0x55);
        auto run = encrypt ? gcm_encrypt_ctr32 : gcm_decrypt_ctr32;
        ASSERT_EQ(run(&ctx, &key.schedule, in.data(), out.data(), 5, key.ctr32), 1);
        ASSERT_EQ(ctx.msg_partial, 5U);
        out.assign(300, 0x55);
        auto fn = encrypt ? qel_lc_gcm_encrypt_stream_avx512 : qel_lc_gcm_vaes_decrypt;
        aes_key_schedule odd = key.schedule;
        for (std::uint32_t rounds : {0U, 10U, 12U, 14U}) {
            for (std::size_t len : {0U, 1U, 300U}) {
                const aes_key_schedule* schedule = len == 0 ? &key.schedule : &odd;
                odd.rounds = rounds;
                const gcm_context before = ctx;
                fn(schedule, &ctx, &ctx.msg_partial, in.data(), len, out.data());
                EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0) << encrypt << " " << rounds << " " << len;
                EXPECT_EQ(out, bytes(300, 0x55)) << encrypt << " " << rounds << " " << len;
            }
        }
    }
}

// A key for one of the engine's own paths: AES-NI with the stitched kernels and the AVX GHASH, or
// portable AES with the portable GHASH.
engine_key path_key(const bytes& key_bytes, bool aesni) {
    engine_key key(key_bytes);
    const unsigned bits = static_cast<unsigned>(key_bytes.size() * 8);
    std::uint8_t h_block[16] = {};
    if (aesni) {
        aes_hw_set_encrypt_key(key_bytes.data(), bits, &key.schedule);
        aes_hw_encrypt_block(h_block, h_block, &key.schedule);
    } else {
        aes_portable_set_key(key_bytes.data(), bits, &key.schedule);
        aes_portable_encrypt_block(h_block, h_block, &key.schedule);
    }
    std::uint64_t h[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        h[0] = h[0] << 8 | h_block[i];
        h[1] = h[1] << 8 | h_block[8 + i];
    }
    key.gcm = gcm_key{};
    if (aesni) {
        ghash_init_avx(key.gcm.ghash_table, h);
        key.gcm.ghash_mul = ghash_mul_avx;
        key.gcm.ghash_blocks = ghash_blocks_avx;
        key.gcm.block = aes_hw_encrypt_block;
        key.gcm.use_hw_kernels = GCM_STITCHED_KERNELS;
        key.ctr32 = aes_hw_ctr32_blocks;
    } else {
        ghash_init_portable(key.gcm.ghash_table, h);
        key.gcm.ghash_mul = gcm_gmult_portable;
        key.gcm.ghash_blocks = gcm_ghash_portable;
        key.gcm.block = aes_portable_encrypt_block;
        key.ctr32 = aes_portable_ctr32_blocks;
    }
    return key;
}

// Messages sealed by the vector kernels open on the AES-NI and the portable paths, and theirs open
// on the vector kernels, for random lengths, pieces and inputs; forged tags fail either way.
TEST(gcm, vector_kernels_and_the_other_paths_open_each_others_messages) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(43);
    std::uniform_int_distribution<std::size_t> length(0, 3000), piece(1, 900);
    auto cut = [&] { return piece(rng); };
    for (std::size_t key_len : {16U, 24U, 32U}) {
        const bytes key_bytes = random_bytes(rng, key_len);
        const engine_key vector(key_bytes);
        ASSERT_EQ(vector.gcm.use_hw_kernels, GCM_VECTOR_KERNELS);
        for (bool aesni : {true, false}) {
            const engine_key other = path_key(key_bytes, aesni);
            for (int trial = 0; trial < 40; ++trial) {
                const std::size_t len = length(rng);
                const bytes nonce = random_bytes(rng, trial % 4 == 0 ? 9 : 12), aad = random_bytes(rng, trial % 33);
                const bytes plain = random_bytes(rng, len);
                SCOPED_TRACE(::testing::Message() << key_len << (aesni ? " aesni " : " portable ") << len);
                const bytes by_vector = engine_seal(vector, nonce, aad, plain, cut, trial % 2 == 0);
                const bytes by_other = engine_seal(other, nonce, aad, plain, cut, trial % 2 == 1);
                ASSERT_EQ(by_vector, by_other);
                bytes opened;
                ASSERT_TRUE(engine_open(other, nonce, aad, by_vector, 16, cut, opened));
                ASSERT_EQ(opened, plain);
                ASSERT_TRUE(engine_open(vector, nonce, aad, by_other, 16, cut, opened, false));
                ASSERT_EQ(opened, plain);
                bytes forged = by_other;
                forged[rng() % forged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                EXPECT_FALSE(engine_open(vector, nonce, aad, forged, 16, cut, opened));
            }
        }
    }
}

// Both vector kernels read and write nothing past the end of a piece: input and output end right
// before an inaccessible page, for every length up to 1100 and the group edges beyond, in one
// piece and after a first piece that leaves a block unfinished.
TEST(gcm, vector_kernels_stay_inside_buffers_ending_at_a_guard_page) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(47);
    const bytes key_bytes = random_bytes(rng, 32);
    const engine_key key(key_bytes);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
    for (std::size_t n : {1279U, 1280U, 1281U, 1535U, 1791U, 2047U, 2048U, 2049U, 4095U}) lengths.push_back(n);
    for (std::size_t len : lengths) {
        const bytes nonce = random_bytes(rng, 12), plain = random_bytes(rng, len);
        const bytes expected = oracle::aead_seal("AES-256-GCM", key_bytes, nonce, {}, plain).value();
        for (std::size_t first : {len, std::min<std::size_t>(len, 5)}) {
            testing::guarded_buffer in(len), out(len), back(len);
            if (len != 0) std::memcpy(in.data(), plain.data(), len);
            gcm_context ctx;
            key.start(ctx, nonce);
            ASSERT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, in.data(), out.data(), first, key.ctr32), 1);
            ASSERT_EQ(
                gcm_encrypt_ctr32(&ctx, &key.schedule, in.data() + first, out.data() + first, len - first, key.ctr32),
                1);
            std::uint8_t tag[16];
            gcm_compute_tag(&ctx, tag, 16);
            ASSERT_EQ(bytes(out.data(), out.data() + len), bytes(expected.begin(), expected.end() - 16))
                << len << " " << first;
            ASSERT_EQ(std::memcmp(tag, expected.data() + len, 16), 0) << len << " " << first;
            key.start(ctx, nonce);
            ASSERT_EQ(gcm_decrypt_ctr32(&ctx, &key.schedule, out.data(), back.data(), first, key.ctr32), 1);
            ASSERT_EQ(
                gcm_decrypt_ctr32(&ctx, &key.schedule, out.data() + first, back.data() + first, len - first, key.ctr32),
                1);
            ASSERT_EQ(gcm_check_tag(&ctx, tag, 16), 1) << len << " " << first;
            ASSERT_EQ(bytes(back.data(), back.data() + len), plain) << len << " " << first;
        }
    }
}

// The six arguments of a vector kernel, as integers for the probes that call it.
std::array<std::uint64_t, 6> kernel_arguments(const engine_key& key, gcm_context& ctx, const std::uint8_t* in,
                                              std::size_t len, std::uint8_t* out) {
    return {reinterpret_cast<std::uintptr_t>(&key.schedule),
            reinterpret_cast<std::uintptr_t>(&ctx),
            reinterpret_cast<std::uintptr_t>(&ctx.msg_partial),
            reinterpret_cast<std::uintptr_t>(in),
            len,
            reinterpret_cast<std::uintptr_t>(out)};
}

// The arguments of the four-argument entries: the counter block from a nonce, and bulk GHASH of
// `len` bytes into the context's accumulator with its table.
std::array<std::uint64_t, 6> nonce_arguments(const engine_key& key, gcm_context& ctx, const std::uint8_t* nonce,
                                             std::size_t len) {
    return {reinterpret_cast<std::uintptr_t>(&key.schedule),
            reinterpret_cast<std::uintptr_t>(&ctx),
            reinterpret_cast<std::uintptr_t>(nonce),
            len,
            0,
            0};
}

std::array<std::uint64_t, 6> ghash_arguments(gcm_context& ctx, const std::uint8_t* in, std::size_t len) {
    return {reinterpret_cast<std::uintptr_t>(ctx.ghash_acc),
            reinterpret_cast<std::uintptr_t>(ctx.key_copy.ghash_table),
            reinterpret_cast<std::uintptr_t>(in),
            len,
            0,
            0};
}

// The vector kernels keep the System V contract (callee-saved registers and the stack pointer) on
// the short, medium and bulk paths and when a piece ends inside a block.
TEST(gcm, vector_kernels_keep_the_callee_saved_registers) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    const engine_key key(bytes(24, 0x17));
    std::vector<std::uint8_t> in(3000, 0x29), out(3000);
    for (bool encrypt : {true, false}) {
        gcm_context ctx;
        key.start(ctx, bytes(12, 3));
        auto fn = encrypt ? qel_lc_gcm_encrypt_stream_avx512 : qel_lc_gcm_vaes_decrypt;
        for (std::size_t len : {7U, 100U, 256U, 300U, 1000U, 3000U}) {
            const auto args = kernel_arguments(key, ctx, in.data(), len, out.data());
            EXPECT_EQ(qel_lc_asm_test_clobbered_registers6(reinterpret_cast<void (*)()>(fn), args.data()), 0)
                << (encrypt ? "encrypt " : "decrypt ") << len;
        }
    }
    // The four-argument entries: bulk GHASH, and the counter block from nonces of 12 bytes and of
    // other lengths (which hash the nonce through a nested call).
    gcm_context ctx;
    key.start(ctx, bytes(12, 3));
    for (std::size_t len : {12U, 1U, 40U, 300U, 600U, 1000U, 3000U}) {
        const auto iv_args = nonce_arguments(key, ctx, in.data(), len);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers6(reinterpret_cast<void (*)()>(qel_lc_gcm_iv_to_counter_avx512),
                                                       iv_args.data()),
                  0)
            << "nonce " << len;
        const auto ghash_args = ghash_arguments(ctx, in.data(), len);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers6(reinterpret_cast<void (*)()>(qel_lc_ghash_blocks_avx512),
                                                       ghash_args.data()),
                  0)
            << "GHASH " << len;
    }
}

// The nonce set-up and bulk GHASH of the vector kernels read nothing past a nonce or additional
// data that ends right before an inaccessible page: nonces of every length up to 128, additional
// data up to 300 bytes.
TEST(gcm, vector_nonce_and_aad_hashing_stay_inside_buffers_ending_at_a_guard_page) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(53);
    const bytes key_bytes = random_bytes(rng, 16);
    const engine_key key(key_bytes);
    for (std::size_t len = 1; len <= 300; ++len) {
        const bytes data = random_bytes(rng, len);
        testing::guarded_buffer guarded(len);
        std::memcpy(guarded.data(), data.data(), len);
        gcm_context ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        std::memcpy(&ctx.key_copy, &key.gcm, sizeof(key.gcm));
        // The reference takes nonces of up to 128 bytes: the nonce is the buffer's last ones.
        const std::size_t nonce_len = std::min<std::size_t>(len, 128);
        gcm_set_nonce(&ctx, &key.schedule, guarded.data() + len - nonce_len, nonce_len);
        ASSERT_EQ(gcm_absorb_aad(&ctx, guarded.data(), len), 1);
        const bytes plain = random_bytes(rng, 7);
        bytes sealed(7 + 16);
        ASSERT_EQ(gcm_encrypt_ctr32(&ctx, &key.schedule, plain.data(), sealed.data(), 7, key.ctr32), 1);
        gcm_compute_tag(&ctx, sealed.data() + 7, 16);
        const bytes nonce(data.end() - static_cast<std::ptrdiff_t>(nonce_len), data.end());
        ASSERT_EQ(sealed, oracle::aead_seal("AES-128-GCM", key_bytes, nonce, data, plain).value()) << len;
    }
}

std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// The vector bulk GHASH against the portable one on the zero-padded input, for every length up to
// 3 KiB and lengths around groups of 48 blocks beyond, the input ending right before an
// inaccessible page: group sizes, the tail of up to 255 bytes (its last block padded) and the
// powers raised per call all meet the definition.
TEST(ghash, vector_bulk_matches_the_portable_one_on_padded_input_for_every_length) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(59);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 3072; ++n) lengths.push_back(n);
    for (std::size_t groups : {5U, 6U, 10U}) {
        for (std::size_t extra : {0U, 1U, 255U, 256U, 257U, 511U, 512U, 767U}) lengths.push_back(768 * groups + extra);
    }
    const std::uint64_t h[2] = {std::uint64_t{rng()} << 32 | rng(), std::uint64_t{rng()} << 32 | rng()};
    std::uint8_t vector_table[16][16], portable_table[16][16];
    qel_lc_ghash_table_init_avx512(vector_table, h);
    ghash_init_portable(portable_table, h);
    for (std::size_t len : lengths) {
        bytes data = random_bytes(rng, len);
        testing::guarded_buffer guarded(len);
        if (len != 0) std::memcpy(guarded.data(), data.data(), len);
        const bytes acc0 = random_bytes(rng, 16);
        bytes vec = acc0, ref = acc0;
        qel_lc_ghash_blocks_avx512(vec.data(), vector_table, guarded.data(), len);
        data.resize((len + 15) / 16 * 16, 0);
        gcm_ghash_portable(ref.data(), portable_table, data.data(), data.size());
        ASSERT_EQ(vec, ref) << len;
    }
}

// Additional data and nonces long enough for several groups of 48 blocks and every remainder
// after them, sealed by the vector kernels and by the engine's portable path: additional data in
// one call and in pieces that leave blocks unfinished, nonces hashed whole.
TEST(gcm, vector_long_additional_data_and_nonces_cross_groups_of_48_blocks) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    std::mt19937 rng(61);
    std::vector<std::size_t> lengths;
    for (std::size_t groups : {1U, 2U, 3U, 7U}) {
        for (std::size_t extra : {0U, 1U, 15U, 16U, 255U, 256U, 257U, 511U, 512U, 513U, 767U}) {
            lengths.push_back(768 * groups + extra);
        }
    }
    for (std::size_t key_len : {16U, 32U}) {
        const bytes key_bytes = random_bytes(rng, key_len);
        const engine_key vector(key_bytes);
        const engine_key portable = path_key(key_bytes, false);
        std::uniform_int_distribution<std::size_t> piece(1, 1000);
        auto cut = [&] { return piece(rng); };
        for (std::size_t len : lengths) {
            const bytes long_bytes = random_bytes(rng, len), nonce = random_bytes(rng, 12),
                        plain = random_bytes(rng, 33);
            SCOPED_TRACE(::testing::Message() << key_len << " length " << len);
            const bytes with_aad = engine_seal(portable, nonce, long_bytes, plain, whole(), false);
            ASSERT_EQ(engine_seal(vector, nonce, long_bytes, plain, whole(), false), with_aad);
            ASSERT_EQ(engine_seal(vector, nonce, long_bytes, plain, cut, true), with_aad);
            const bytes aad = random_bytes(rng, 13);
            ASSERT_EQ(engine_seal(vector, long_bytes, aad, plain, whole(), false),
                      engine_seal(portable, long_bytes, aad, plain, whole(), false));
        }
    }
}

// No vector routine leaves a key power on the stack: after a call that raised powers the memory
// below the stack pointer, where the routine kept H^48 .. H^1, holds none of the sixteen powers of
// the context's table, nor H^32 or H^48. That holds for both kernels on their bulk paths, for bulk
// GHASH from 512 bytes on and for the counter block from nonces that long.
TEST(gcm, vector_kernels_leave_no_key_power_on_the_stack) {
    if (!vector_kernels_run()) GTEST_SKIP() << "no vector kernels on this run";
    const engine_key key(bytes(16, 0x6b));
    std::vector<std::uint8_t> in(3000, 0x29), out(3000), left(4096);
    // H^16 in the standard form, whose own table holds H^32 and H^48 in the kernels' form.
    std::uint8_t power[16] = {}, portable_table[16][16], raised[16][16];
    key.gcm.block(power, power, &key.schedule);
    const std::uint64_t h[2] = {be64(power), be64(power + 8)};
    ghash_init_portable(portable_table, h);
    for (int i = 1; i < 16; ++i) gcm_gmult_portable(power, portable_table);
    const std::uint64_t h16[2] = {be64(power), be64(power + 8)};
    qel_lc_ghash_table_init_avx512(raised, h16);
    auto expect_none_left = [&](const char* what, std::size_t len) {
        std::vector<const std::uint8_t*> powers = {raised[14], raised[13]};
        for (const auto& p : key.gcm.ghash_table) powers.push_back(p);
        for (const std::uint8_t* p : powers) {
            EXPECT_EQ(std::search(left.begin(), left.end(), p, p + 16), left.end()) << what << " " << len;
        }
    };
    for (bool encrypt : {true, false}) {
        for (std::size_t len : {300U, 1000U, 3000U}) {
            gcm_context ctx;
            key.start(ctx, bytes(12, 4));
            auto fn = encrypt ? qel_lc_gcm_encrypt_stream_avx512 : qel_lc_gcm_vaes_decrypt;
            const auto args = kernel_arguments(key, ctx, in.data(), len, out.data());
            qel_lc_asm_test_stack_left(reinterpret_cast<void (*)()>(fn), args.data(), left.data(), left.size());
            expect_none_left(encrypt ? "encrypt" : "decrypt", len);
        }
    }
    for (std::size_t len : {600U, 1000U, 3000U}) {
        gcm_context ctx;
        key.start(ctx, bytes(12, 4));
        const auto ghash_args = ghash_arguments(ctx, in.data(), len);
        qel_lc_asm_test_stack_left(reinterpret_cast<void (*)()>(qel_lc_ghash_blocks_avx512), ghash_args.data(),
                                   left.data(), left.size());
        expect_none_left("GHASH", len);
        const auto iv_args = nonce_arguments(key, ctx, in.data(), len);
        qel_lc_asm_test_stack_left(reinterpret_cast<void (*)()>(qel_lc_gcm_iv_to_counter_avx512), iv_args.data(),
                                   left.data(), left.size());
        expect_none_left("nonce", len);
    }
}
#endif

}  // namespace
}  // namespace qel::lc
