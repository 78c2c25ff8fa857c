#pragma once

// The wrapper's hold on a library key object: one reference, released with the value. Agreement,
// encapsulation and signature keys all keep their key objects this way.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_lc/evp.h"
#include "qel_lc/wrap/lib.h"

namespace qel::lc::wrap {

/** One reference on a key object (or none). Move-only; `share` takes a further reference. */
class KeyObject final {
public:
    KeyObject() noexcept = default;
    /** Takes over the reference the caller holds on `key`. */
    explicit KeyObject(EVP_PKEY* key) noexcept : m_key(key) {}
    KeyObject(KeyObject&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }
    KeyObject& operator=(KeyObject&& other) noexcept;
    KeyObject(const KeyObject&) = delete;
    KeyObject& operator=(const KeyObject&) = delete;
    ~KeyObject() { evp_pkey_free(m_key); }

    explicit operator bool() const noexcept { return m_key != nullptr; }
    EVP_PKEY* get() const noexcept { return m_key; }
    /** The key object, which must be there: a missing one ends the process. */
    EVP_PKEY* checked() const noexcept;
    /** A second hold on the same key object; a refused reference ends the process. */
    KeyObject share() const noexcept;
    /** Gives the reference up to the caller. */
    EVP_PKEY* release() noexcept;

private:
    EVP_PKEY* m_key = nullptr;
};

/** A key object with the wrapper algorithm it serves. */
template <typename Algorithm>
class AlgorithmKey {
public:
    const Algorithm& algorithm() const noexcept { return *m_algorithm; }
    const KeyObject& key() const noexcept { return m_key; }

protected:
    AlgorithmKey(const Algorithm& algorithm, KeyObject key) noexcept : m_algorithm(&algorithm), m_key(std::move(key)) {}

private:
    const Algorithm* m_algorithm;
    KeyObject m_key;
};

/**
 * The key of a SubjectPublicKeyInfo that fills `der`: "InvalidEncoding" when it does not parse,
 * "WrongAlgorithm" when it is a key of another type than `expected_type`.
 */
tl::expected<KeyObject, KeyRejection> public_key_from_spki(std::span<const std::uint8_t> der, int expected_type);

/** The uncompressed encoding of an EC key's public point; `Unspecified` for a key without one. */
tl::expected<std::vector<std::uint8_t>, Unspecified> ec_public_key_bytes(const EVP_PKEY* key);

}  // namespace qel::lc::wrap
