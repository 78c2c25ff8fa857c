// The ML-DSA parameter records, their method records and the thin slot functions that turn the
// scheme's result codes into 1 or 0 and report the signature length.

#include "crypto/fipsmodule/mldsa/pqdsa.h"

#include <cstdlib>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/mem/mem.h"
#include "crypto/thread/thread.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

// 2.16.840.1.101.3.4.3.17, .18 and .19.
constexpr std::uint8_t OID_MLDSA44[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
constexpr std::uint8_t OID_MLDSA65[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr std::uint8_t OID_MLDSA87[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

// Any failure of the random source aborts the process instead of returning, so no caller of
// draw_random ever continues with an unfilled seed or signing nonce.
void draw_random(std::uint8_t* out, std::size_t length) {
    if (rand_bytes(out, length) != 1) std::abort();
}

template <class P>
int slot_keygen_from_seed(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t* seed) {
    // The scheme reports success as 0; this slot turns that into 1 and any other code into 0, and
    // the other slots map results the same way.
    return mldsa_keygen_internal<P>(public_key, private_key, seed) == 0 ? 1 : 0;
}

template <class P>
int slot_keygen(std::uint8_t* public_key, std::uint8_t* private_key, std::uint8_t* seed) {
    // The fresh seed is written into the caller's buffer before the key pair is derived from it,
    // so the caller gets back the seed that regenerates the same keys through keygen_from_seed.
    draw_random(seed, MLDSA_SEED_BYTES);
    return slot_keygen_from_seed<P>(public_key, private_key, seed);
}

// Both signing slots report through here: on success the length is the fixed signature size of the
// set (for example mldsa_sizes<P>::SIGNATURE), on failure it is 0, and the return value follows
// the same split.
int report_signature(int result, std::size_t* signature_len, std::size_t length) {
    *signature_len = result == 0 ? length : 0;
    return result == 0 ? 1 : 0;
}

template <class P>
int slot_sign_with_context(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                           const std::uint8_t* message, std::size_t message_len, const std::uint8_t* context,
                           std::size_t context_len) {
    const int result = mldsa_sign<P>(signature, message, message_len, context, context_len, private_key);
    return report_signature(result, signature_len, mldsa_sizes<P>::SIGNATURE);
}

template <class P>
int slot_sign_with_mu(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                      const std::uint8_t* mu, std::size_t mu_len) {
    // The mu length is checked before any randomness is drawn or any signing runs, so a wrong
    // length returns 0 with the signature buffer left as it was.
    if (mu_len != MLDSA_MU_BYTES) {
        *signature_len = 0;
        return 0;
    }
    // A fresh random value is drawn for every signature and cleansed from the stack once signing
    // has returned, whether signing succeeded or failed.
    std::uint8_t rnd[MLDSA_RND_BYTES];
    draw_random(rnd, sizeof(rnd));
    const int result = mldsa_sign_internal<P>(signature, mu, mu_len, nullptr, 0, rnd, private_key, true);
    mem_cleanse(rnd, sizeof(rnd));
    return report_signature(result, signature_len, mldsa_sizes<P>::SIGNATURE);
}

template <class P>
int slot_verify_with_context(const std::uint8_t* public_key, const std::uint8_t* signature, std::size_t signature_len,
                             const std::uint8_t* message, std::size_t message_len, const std::uint8_t* context,
                             std::size_t context_len) {
    // A signature of any other length is rejected without calling the verifier, so the verifier
    // only ever sees buffers of the full size.
    if (signature_len != mldsa_sizes<P>::SIGNATURE) return 0;
    return mldsa_verify<P>(signature, message, message_len, context, context_len, public_key) == 0 ? 1 : 0;
}

template <class P>
int slot_verify_with_mu(const std::uint8_t* public_key, const std::uint8_t* signature, std::size_t signature_len,
                        const std::uint8_t* mu, std::size_t mu_len) {
    // Both lengths must match exactly; a mismatch in either returns 0 before the public key is
    // read.
    if (signature_len != mldsa_sizes<P>::SIGNATURE || mu_len != MLDSA_MU_BYTES) return 0;
    return mldsa_verify_internal<P>(signature, mu, mu_len, nullptr, 0, public_key, true) == 0 ? 1 : 0;
}

template <class P>
int slot_public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key) {
    return mldsa_public_from_private<P>(public_key, private_key) == 0 ? 1 : 0;
}

// What names each set; its records and their run-once guards live in writable static storage.
template <class P>
struct set_identity;
template <>
struct set_identity<mldsa44_params> {
    static constexpr int nid = NID_MLDSA44;
    static constexpr const std::uint8_t* oid = OID_MLDSA44;
    static constexpr const char* name = "MLDSA44";
};
template <>
struct set_identity<mldsa65_params> {
    static constexpr int nid = NID_MLDSA65;
    static constexpr const std::uint8_t* oid = OID_MLDSA65;
    static constexpr const char* name = "MLDSA65";
};
template <>
struct set_identity<mldsa87_params> {
    static constexpr int nid = NID_MLDSA87;
    static constexpr const std::uint8_t* oid = OID_MLDSA87;
    static constexpr const char* name = "MLDSA87";
};

// Each template argument gets its own copies of these inline statics, so the three sets keep
// separate records and separate run-once guards.
template <class P>
struct set_records {
    static inline pqdsa_method method{};
    static inline pqdsa_params params{};
    static inline once_guard method_once = QEL_LC_ONCE_INIT;
    static inline once_guard params_once = QEL_LC_ONCE_INIT;
};

// All seven slots are filled with the instantiations for the same set P, so a method record never
// mixes functions of different sets.
template <class P>
void init_method() {
    pqdsa_method* method = &set_records<P>::method;
    method->keygen = slot_keygen<P>;
    method->keygen_from_seed = slot_keygen_from_seed<P>;
    method->sign_with_context = slot_sign_with_context<P>;
    method->sign_with_mu = slot_sign_with_mu<P>;
    method->verify_with_context = slot_verify_with_context<P>;
    method->verify_with_mu = slot_verify_with_mu<P>;
    method->public_from_private = slot_public_from_private<P>;
}

// The method record is complete before the parameter record that points at it is handed out.
template <class P>
void init_params() {
    using id = set_identity<P>;
    using sizes = mldsa_sizes<P>;
    // init_method has its own guard because it is only ever reached from inside init_params; that
    // keeps its single run tied to the first request for the parameter record.
    crypto_run_once(&set_records<P>::method_once, init_method<P>);
    pqdsa_params* params = &set_records<P>::params;
    params->nid = id::nid;
    params->oid = id::oid;
    // 9 is the byte count of each OID array above, and all three arrays have the same length.
    params->oid_len = 9;
    params->name = id::name;
    params->public_key_len = sizes::PUBLIC_KEY;
    params->private_key_len = sizes::PRIVATE_KEY;
    params->signature_len = sizes::SIGNATURE;
    params->keygen_seed_len = MLDSA_SEED_BYTES;
    params->signature_seed_len = MLDSA_RND_BYTES;
    params->mu_len = MLDSA_MU_BYTES;
    params->method = &set_records<P>::method;
}

template <class P>
const pqdsa_params* params_of() {
    // Concurrent first callers all wait on the same guard, so each of them sees a record that is
    // fully filled; the returned pointer refers to static storage and stays valid afterwards.
    crypto_run_once(&set_records<P>::params_once, init_params<P>);
    return &set_records<P>::params;
}

}  // namespace

const pqdsa_params* pqdsa_params_mldsa44() { return params_of<mldsa44_params>(); }
const pqdsa_params* pqdsa_params_mldsa65() { return params_of<mldsa65_params>(); }
const pqdsa_params* pqdsa_params_mldsa87() { return params_of<mldsa87_params>(); }

// Only the three ML-DSA numbers map to a record; any other number, including 0 or a negative
// value, gives null.
const pqdsa_params* pqdsa_params_by_nid(int nid) {
    switch (nid) {
    case NID_MLDSA44: return pqdsa_params_mldsa44();
    case NID_MLDSA65: return pqdsa_params_mldsa65();
    case NID_MLDSA87: return pqdsa_params_mldsa87();
    default: return nullptr;
    }
}

}  // namespace qel::lc
