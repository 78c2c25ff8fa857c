// The ML-KEM parameter records, their method records and the thin slot functions that check the
// caller's output buffers and turn the scheme's result codes into 1 or 0.

#include "crypto/fipsmodule/kem/kem.h"

#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

namespace {

// 2.16.840.1.101.3.4.4.1, .2 and .3.
constexpr std::uint8_t OID_MLKEM512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
constexpr std::uint8_t OID_MLKEM768[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
constexpr std::uint8_t OID_MLKEM1024[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};

// The generic checkers, shared by the three sets and handed the set's scheme operation and sizes.
// No failure writes anything or changes a size.
template <class P>
int kem_slot_encapsulate_with_seed(std::uint8_t* ciphertext, std::size_t* ciphertext_size, std::uint8_t* shared_secret,
                                   std::size_t* shared_secret_size, const std::uint8_t* encaps_key,
                                   const std::uint8_t* seed) {
    // Capacity checks come first, so a short or null buffer leaves outputs and sizes untouched,
    // and the exact sizes are written only after the scheme succeeds. Example for ML-KEM-768: a
    // capacity of 1087 for the 1088-byte ciphertext fails.
    if (ciphertext == nullptr || *ciphertext_size < mlkem_sizes<P>::CIPHERTEXT || shared_secret == nullptr ||
        *shared_secret_size < MLKEM_SHARED_SECRET_BYTES) {
        return 0;
    }
    // The scheme reports success as 0; any other code becomes 0 here, with no error pushed.
    if (mlkem_encapsulate_with_seed<P>(ciphertext, shared_secret, encaps_key, seed) != 0) return 0;
    *ciphertext_size = mlkem_sizes<P>::CIPHERTEXT;
    *shared_secret_size = MLKEM_SHARED_SECRET_BYTES;
    return 1;
}

template <class P>
int kem_slot_encapsulate(std::uint8_t* ciphertext, std::size_t* ciphertext_size, std::uint8_t* shared_secret,
                         std::size_t* shared_secret_size, const std::uint8_t* encaps_key) {
    // Same checks as the seeded form; the 32 random bytes are drawn inside mlkem_encapsulate.
    if (ciphertext == nullptr || *ciphertext_size < mlkem_sizes<P>::CIPHERTEXT || shared_secret == nullptr ||
        *shared_secret_size < MLKEM_SHARED_SECRET_BYTES) {
        return 0;
    }
    if (mlkem_encapsulate<P>(ciphertext, shared_secret, encaps_key) != 0) return 0;
    *ciphertext_size = mlkem_sizes<P>::CIPHERTEXT;
    *shared_secret_size = MLKEM_SHARED_SECRET_BYTES;
    return 1;
}

template <class P>
int kem_slot_decapsulate(std::uint8_t* shared_secret, std::size_t* shared_secret_size, const std::uint8_t* ciphertext,
                         const std::uint8_t* decaps_key) {
    // Only the secret's capacity is checked; the ciphertext and key pointers are passed on
    // unchecked and must hold the set's full lengths.
    if (shared_secret == nullptr || *shared_secret_size < MLKEM_SHARED_SECRET_BYTES) return 0;
    // On a nonzero scheme code the secret's size is left as the caller passed it.
    if (mlkem_decapsulate<P>(shared_secret, ciphertext, decaps_key) != 0) return 0;
    *shared_secret_size = MLKEM_SHARED_SECRET_BYTES;
    return 1;
}

// Key generation from a seed checks its own outputs.
template <class P>
int kem_slot_keypair_from_seed(std::uint8_t* encaps_key, std::size_t* encaps_key_size, std::uint8_t* decaps_key,
                               std::size_t* decaps_key_size, const std::uint8_t* seed) {
    // Maps the scheme's 0 to 1 and every other code to 0; capacities and sizes are handled inside
    // mlkem_keypair_from_seed.
    return mlkem_keypair_from_seed<P>(encaps_key, encaps_key_size, decaps_key, decaps_key_size, seed) == 0 ? 1 : 0;
}

template <class P>
void fill_method(kem_method* method) {
    // Each slot is instantiated for P, so a set's method record only calls that set's scheme
    // operations.
    method->keypair_from_seed = kem_slot_keypair_from_seed<P>;
    method->encapsulate_with_seed = kem_slot_encapsulate_with_seed<P>;
    method->encapsulate = kem_slot_encapsulate<P>;
    method->decapsulate = kem_slot_decapsulate<P>;
}

template <class P>
void fill_params(kem_params* params, int nid, const std::uint8_t* oid, const char* name, const kem_method* method) {
    params->nid = nid;
    params->oid = oid;
    // 9 is the length of each OID_MLKEM array.
    params->oid_len = 9;
    params->name = name;
    params->encaps_key_len = mlkem_sizes<P>::ENCAPS_KEY;
    params->decaps_key_len = mlkem_sizes<P>::DECAPS_KEY;
    params->ciphertext_len = mlkem_sizes<P>::CIPHERTEXT;
    params->shared_secret_len = MLKEM_SHARED_SECRET_BYTES;
    params->keypair_seed_len = MLKEM_KEYPAIR_SEED_BYTES;
    params->encapsulation_seed_len = MLKEM_ENCAPSULATION_SEED_BYTES;
    params->method = method;
}

// What names each set; its records and their run-once guards live in writable static storage.
template <class P>
struct set_identity;
// Each set's number, OID bytes, name and method-init function, read by init_params at compile
// time.
template <>
struct set_identity<mlkem512_params> {
    static constexpr int nid = NID_MLKEM512;
    static constexpr const std::uint8_t* oid = OID_MLKEM512;
    static constexpr const char* name = "MLKEM512 ";
    static constexpr void (*method_init)() = kem_method_init_mlkem512;
};
template <>
struct set_identity<mlkem768_params> {
    static constexpr int nid = NID_MLKEM768;
    static constexpr const std::uint8_t* oid = OID_MLKEM768;
    static constexpr const char* name = "MLKEM768 ";
    static constexpr void (*method_init)() = kem_method_init_mlkem768;
};
template <>
struct set_identity<mlkem1024_params> {
    static constexpr int nid = NID_MLKEM1024;
    static constexpr const std::uint8_t* oid = OID_MLKEM1024;
    static constexpr const char* name = "MLKEM1024 ";
    static constexpr void (*method_init)() = kem_method_init_mlkem1024;
};

// One instance per parameter type: the static inline members give each set its own method and
// params records and its own guards, zero until first use.
template <class P>
struct set_records {
    static inline kem_method method{};
    static inline kem_params params{};
    static inline once_guard method_once = QEL_LC_ONCE_INIT;
    static inline once_guard params_once = QEL_LC_ONCE_INIT;
};

// The getter's initialiser runs the method's own once-guard first, then fills the record.
template <class P>
void init_params() {
    using id = set_identity<P>;
    // The method record is filled before params points at it, whether first use comes through a
    // getter or a direct method-init call.
    crypto_run_once(&set_records<P>::method_once, id::method_init);
    fill_params<P>(&set_records<P>::params, id::nid, id::oid, id::name, &set_records<P>::method);
}

template <class P>
const kem_params* params_of() {
    // Concurrent first calls fill the record once and all get the same pointer, as the threaded
    // test checks.
    crypto_run_once(&set_records<P>::params_once, init_params<P>);
    return &set_records<P>::params;
}

// Runs `check` with the parameter type of the record's set; 0 for a record of no known set.
template <class Check>
int with_set(const kem_params* params, Check check) {
    // Dispatching on the number turns a runtime record into the compile-time set type the checks
    // are templated on.
    switch (params->nid) {
    case NID_MLKEM512: return check(mlkem512_params{});
    case NID_MLKEM768: return check(mlkem768_params{});
    case NID_MLKEM1024: return check(mlkem1024_params{});
    // A record with any other number is refused, not checked.
    default: return 0;
    }
}

}  // namespace

void kem_method_init_mlkem512() { fill_method<mlkem512_params>(&set_records<mlkem512_params>::method); }
void kem_method_init_mlkem768() { fill_method<mlkem768_params>(&set_records<mlkem768_params>::method); }
void kem_method_init_mlkem1024() { fill_method<mlkem1024_params>(&set_records<mlkem1024_params>::method); }

const kem_params* kem_params_mlkem512() { return params_of<mlkem512_params>(); }
const kem_params* kem_params_mlkem768() { return params_of<mlkem768_params>(); }
const kem_params* kem_params_mlkem1024() { return params_of<mlkem1024_params>(); }

// 988, 989 and 990 map to the three getters; any other number, negatives included, gives null.
const kem_params* kem_params_by_nid(int nid) {
    switch (nid) {
    case NID_MLKEM512: return kem_params_mlkem512();
    case NID_MLKEM768: return kem_params_mlkem768();
    case NID_MLKEM1024: return kem_params_mlkem1024();
    default: return nullptr;
    }
}

int kem_check_encaps_key(const kem_params* params, const std::uint8_t* key, std::size_t length) {
    // The length must match exactly, so a key one byte longer, or one from another set, is refused
    // before any content check. A null params or key also gives 0.
    if (params == nullptr || key == nullptr || length != params->encaps_key_len) return 0;
    // The modulus check is instantiated for the set's K and reports success as 0.
    return with_set(params, [key](auto set) { return mlkem_ek_modulus_check<decltype(set)::K>(key) == 0 ? 1 : 0; });
}

int kem_check_decaps_key(const kem_params* params, const std::uint8_t* key, std::size_t length) {
    if (params == nullptr || key == nullptr || length != params->decaps_key_len) return 0;
    // Checks the stored hash against the embedded encapsulation key; a 0 from the check means the
    // key is acceptable.
    return with_set(params, [key](auto set) { return mlkem_decaps_key_hash_check<decltype(set)>(key) == 0 ? 1 : 0; });
}

}  // namespace qel::lc
