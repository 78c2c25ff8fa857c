#include "crypto/fipsmodule/rand/ctrdrbg.h"

#include <cstring>

#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Encrypting 8,192 bytes per counter-mode call keeps the output in the cache while it is written.
constexpr std::size_t CHUNK_BYTES = 8192;

// The update step on the all-zero key and counter: AES-256 under the zero key of the 128-bit
// big-endian numbers 1, 2 and 3. Instantiation XORs it in instead of running that update.
once_guard g_mask_once = QEL_LC_ONCE_INIT;
std::uint8_t g_instantiation_mask[CTR_DRBG_ENTROPY_LEN];

void compute_instantiation_mask() {
    aes_key_schedule schedule;
    aes_block_fn block = nullptr;
    const std::uint8_t zero_key[32] = {};
    aes_ctr_set_key(&schedule, nullptr, &block, zero_key, sizeof zero_key);
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::uint8_t counter[16] = {};
        counter[15] = static_cast<std::uint8_t>(i + 1);
        block(counter, g_instantiation_mask + 16 * i, &schedule);
    }
    mem_cleanse(&schedule, sizeof schedule);
}

std::uint32_t load_be32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void store_be32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Only the last 32 bits of V count, modulo 2^32; the first 12 bytes never change.
void ctr32_add(std::uint8_t v[16], std::uint32_t n) { store_be32(v + 12, load_be32(v + 12) + n); }

// Personalisation and additional input: at most the seed length, and apart from the entropy.
bool input_acceptable(const std::uint8_t* input, std::size_t input_len, const std::uint8_t* entropy) {
    if (input_len > CTR_DRBG_ENTROPY_LEN) return false;
    if (input_len == 0) return true;
    const auto a = reinterpret_cast<std::uintptr_t>(input), b = reinterpret_cast<std::uintptr_t>(entropy);
    return a + input_len <= b || b + CTR_DRBG_ENTROPY_LEN <= a;
}

void set_key(aes_drbg_state* drbg, const std::uint8_t key[32]) {
    drbg->ctr32_fn = aes_ctr_set_key(&drbg->key_schedule, nullptr, &drbg->block_fn, key, 32);
}

}  // namespace

int aes_drbg_update(aes_drbg_state* drbg, const std::uint8_t* data, std::size_t data_len) {
    QEL_LC_ASSERT(data_len <= CTR_DRBG_ENTROPY_LEN);
    std::uint8_t temp[CTR_DRBG_ENTROPY_LEN];
    for (std::size_t i = 0; i < CTR_DRBG_ENTROPY_LEN; i += 16) {
        ctr32_add(drbg->v, 1);
        drbg->block_fn(drbg->v, temp + i, &drbg->key_schedule);
    }
    for (std::size_t i = 0; i < data_len; ++i) temp[i] ^= data[i];
    set_key(drbg, temp);
    std::memcpy(drbg->v, temp + 32, 16);
    mem_cleanse(temp, sizeof temp);
    return 1;
}

int aes_drbg_instantiate(aes_drbg_state* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                         const std::uint8_t* personalization, std::size_t personalization_len) {
    if (!input_acceptable(personalization, personalization_len, entropy)) return 0;
    crypto_run_once(&g_mask_once, compute_instantiation_mask);
    std::uint8_t seed_material[CTR_DRBG_ENTROPY_LEN];
    for (std::size_t i = 0; i < CTR_DRBG_ENTROPY_LEN; ++i) {
        seed_material[i] = entropy[i] ^ g_instantiation_mask[i];
    }
    for (std::size_t i = 0; i < personalization_len; ++i) seed_material[i] ^= personalization[i];
    set_key(drbg, seed_material);
    std::memcpy(drbg->v, seed_material + 32, 16);
    drbg->reseed_counter = 1;
    mem_cleanse(seed_material, sizeof seed_material);
    return 1;
}

int aes_drbg_reseed(aes_drbg_state* drbg, const std::uint8_t entropy[CTR_DRBG_ENTROPY_LEN],
                    const std::uint8_t* additional, std::size_t additional_len) {
    if (!input_acceptable(additional, additional_len, entropy)) return 0;
    std::uint8_t seed_material[CTR_DRBG_ENTROPY_LEN];
    std::memcpy(seed_material, entropy, CTR_DRBG_ENTROPY_LEN);
    for (std::size_t i = 0; i < additional_len; ++i) seed_material[i] ^= additional[i];
    aes_drbg_update(drbg, seed_material, CTR_DRBG_ENTROPY_LEN);
    drbg->reseed_counter = 1;
    mem_cleanse(seed_material, sizeof seed_material);
    return 1;
}

int aes_drbg_generate(aes_drbg_state* drbg, std::uint8_t* out, std::size_t out_len, const std::uint8_t* additional,
                      std::size_t additional_len) {
    if (out_len > CTR_DRBG_MAX_GENERATE_LENGTH || drbg->reseed_counter > CTR_DRBG_RESEED_LIMIT ||
        additional_len > CTR_DRBG_ENTROPY_LEN) {
        return 0;
    }
    if (additional_len != 0) aes_drbg_update(drbg, additional, additional_len);

    while (out_len >= 16) {
        std::size_t chunk = out_len & ~std::size_t{15};
        if (chunk > CHUNK_BYTES) chunk = CHUNK_BYTES;
        const std::size_t blocks = chunk / 16;
        // Counter mode XORs the key stream into a zeroed buffer, so the output is the key stream.
        std::memset(out, 0, chunk);
        ctr32_add(drbg->v, 1);
        drbg->ctr32_fn(out, out, blocks, &drbg->key_schedule, drbg->v);
        ctr32_add(drbg->v, static_cast<std::uint32_t>(blocks - 1));
        out += chunk;
        out_len -= chunk;
    }
    if (out_len > 0) {
        std::uint8_t block[16];
        ctr32_add(drbg->v, 1);
        drbg->block_fn(drbg->v, block, &drbg->key_schedule);
        std::memcpy(out, block, out_len);
        mem_cleanse(block, sizeof block);
    }

    // SP 800-90A 10.2.1.5.1 step 6: the update runs with the additional input, also when it is empty.
    aes_drbg_update(drbg, additional, additional_len);
    drbg->reseed_counter += 1;
    return 1;
}

void aes_drbg_wipe(aes_drbg_state* drbg) { mem_cleanse(drbg, sizeof *drbg); }

}  // namespace qel::lc
