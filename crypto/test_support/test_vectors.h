#pragma once

// Published test vectors for the library's tests: the NIST CAVP / RFC text files of the
// cryptography vectors package ("Key = hex" lines, records separated by blank lines, "[...]"
// section headers) and the Wycheproof JSON files in tests/vectors/wycheproof.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::lc::test_vectors {

using bytes = std::vector<std::uint8_t>;

/** One record of a text vector file: its keys and values, and the section it sits in. */
struct record {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> section;  // "[L = 32]" gives {"L", "32"}; "[SHA-1]" gives {"SHA-1", ""}
    int line = 0;                                // where the record starts, for failure messages

    bool has(const std::string& key) const { return values.count(key) != 0; }
    const std::string& text(const std::string& key) const;
    /** The value as bytes from hexadecimal; an empty value is no bytes. */
    bytes hex(const std::string& key) const;
    std::size_t number(const std::string& key) const;
};

/** The records of a text vector file; "#" starts a comment. Throws when the file cannot be read. */
std::vector<record> read_records(const std::filesystem::path& file);

/** Hexadecimal digits to bytes; throws on an odd length or a non-digit. */
bytes from_hex(const std::string& text);
std::string to_hex(const bytes& data);

/** A vector file's path as a test name: "SHA2/SHA256ShortMsg.rsp" gives "SHA256ShortMsg". */
std::string file_test_name(const std::string& path);

/** The cryptography vectors package's directory, or nullopt when it is not installed. */
std::optional<std::filesystem::path> cryptography_vectors_dir();

/** tests/vectors/wycheproof under ${VARNHOLD_SOURCE_DIR}, or nullopt when that variable is unset. */
std::optional<std::filesystem::path> wycheproof_dir();

}  // namespace qel::lc::test_vectors
