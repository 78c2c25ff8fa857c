// Wycheproof's ECDH vectors for the NIST-curve kernels: the valid cases whose peer key is an
// uncompressed point, with the coordinates, the private scalar and the shared secret as
// little-endian bytes. Decoding and validating the peer's key is the caller's work, so the other
// cases are left out.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qel::lc::testing {

/** Big-endian hex of at most 2N digits (after leading zeros) to N little-endian bytes. */
template <size_t N>
std::array<uint8_t, N> le_bytes_from_hex(std::string_view hex) {
    while (hex.size() > 2 * N && hex.front() == '0') hex.remove_prefix(1);
    EXPECT_LE(hex.size(), 2 * N);
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < hex.size() && i < 2 * N; ++i) {
        const size_t digit = hex.size() - 1 - i;  // position from the least significant end
        const auto value = static_cast<uint8_t>(std::stoul(std::string(1, hex[i]), nullptr, 16));
        out[digit / 2] |= static_cast<uint8_t>(value << (4 * (digit % 2)));
    }
    return out;
}

/** One valid case, every value as N little-endian bytes. */
template <size_t N>
struct ecdh_vector {
    int tc_id = 0;
    std::array<uint8_t, N> x{}, y{}, private_key{}, shared{};
};

/**
 * Calls check for every valid case of the file whose public key is spki_prefix followed by the two
 * N-byte coordinates, and returns how many there were (0 when the file cannot be read, which is
 * reported as a failure).
 */
template <size_t N>
size_t for_each_valid_ecdh_vector(const std::filesystem::path& path, std::string_view spki_prefix,
                                  const std::function<void(const ecdh_vector<N>&)>& check) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot open " << path;
    if (!file) return 0;
    const nlohmann::json document = nlohmann::json::parse(file);
    size_t count = 0;
    for (const auto& group : document.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const std::string public_key = test.at("public");
            if (test.at("result") != "valid" || !public_key.starts_with(spki_prefix) ||
                public_key.size() != spki_prefix.size() + 4 * N) {
                continue;
            }
            const std::string_view xy = std::string_view(public_key).substr(spki_prefix.size());
            ecdh_vector<N> v;
            v.tc_id = test.at("tcId").get<int>();
            v.x = le_bytes_from_hex<N>(xy.substr(0, 2 * N));
            v.y = le_bytes_from_hex<N>(xy.substr(2 * N));
            v.private_key = le_bytes_from_hex<N>(test.at("private").get<std::string>());
            v.shared = le_bytes_from_hex<N>(test.at("shared").get<std::string>());
            SCOPED_TRACE(::testing::Message() << "tcId " << v.tc_id);
            check(v);
            ++count;
        }
    }
    return count;
}

}  // namespace qel::lc::testing
