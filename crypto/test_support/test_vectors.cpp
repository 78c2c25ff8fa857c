/*
 * Reads the line-based vector files into records, converts hex in both directions and finds the
 * vector directories. read_records walks the file once, keeping the current section header values
 * and one open record, and appends a record when a blank line, header, new COUNT or end of file
 * closes it. The record accessors throw runtime_error naming the record's start line, so a bad
 * vector fails its test instead of being skipped.
 */
#include "crypto/test_support/test_vectors.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qel::lc::test_vectors {

namespace {

std::string trim(const std::string& text) {
    // Carriage returns are trimmed along with blanks, so files with CRLF line ends parse the same
    // way; an all-blank line becomes empty.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const std::string& record::text(const std::string& key) const {
    const auto it = values.find(key);
    if (it == values.end())
        throw std::runtime_error("vector record at line " + std::to_string(line) + " has no " + key);
    return it->second;
}

// An empty value gives from_hex an empty string and so no bytes.
bytes record::hex(const std::string& key) const { return from_hex(text(key)); }

// std::stoul reads decimal, throws on a non-number, and stops at the first non-digit: "12abc"
// gives 12.
std::size_t record::number(const std::string& key) const { return std::stoul(text(key)); }

bytes from_hex(const std::string& text) {
    // Error messages quote at most 40 characters of the input.
    if (text.size() % 2 != 0) throw std::runtime_error("odd-length hex: " + text.substr(0, 40));
    bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("not hex: " + text.substr(0, 40));
        // Example: "0aF3" gives the bytes 0x0a and 0xf3; either case of digit is accepted.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

std::string to_hex(const bytes& data) {
    // Always lower case: the bytes 0x0a and 0xf3 give "0af3".
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * data.size());
    for (const std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<record> read_records(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<record> records;
    std::map<std::string, std::string> section;
    record current;
    bool open = false;
    std::string line;
    int number = 0;
    // Pushing only an open record keeps runs of blank lines or headers from adding empty records.
    auto close = [&] {
        if (open) records.push_back(std::move(current));
        current = record{};
        open = false;
    };
    while (std::getline(in, line)) {
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos) {
            // Text before the '#' stays, so a '#' inside a value cuts that value short.
            line.erase(hash);
            if (trim(line).empty()) continue;  // a comment line neither opens nor closes a record
        }
        line = trim(line);
        if (line.empty()) {
            // A record that starts with "COUNT = n" runs to the next COUNT: some files put blank
            // lines inside such records.
            if (!(open && current.values.count("COUNT") == 1)) close();
            continue;
        }
        // Headers persist across records until the next one: a header with '=' adds its key to the
        // current section map, while a bare "[SHA-1]" replaces the whole map.
        if (line.front() == '[' && line.back() == ']') {
            close();
            const std::string inner = line.substr(1, line.size() - 2);
            const auto eq = inner.find('=');
            if (eq == std::string::npos) {
                section = {{trim(inner), ""}};
            } else {
                section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            }
            continue;
        }
        const auto eq = line.find('=');
        // Lines that are neither headers nor "key = value" are ignored.
        if (eq == std::string::npos) continue;
        if (open && trim(line.substr(0, eq)) == "COUNT") close();
        if (!open) {
            current.section = section;
            current.line = number;
            open = true;
        }
        // A repeated key within one record overwrites the earlier value.
        current.values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // Closes the last record when the file does not end with a blank line.
    close();
    return records;
}

std::optional<std::filesystem::path> cryptography_vectors_dir() {
    // A fixed install path; nullopt when it is absent lets tests that depend on it skip.
    const std::filesystem::path dir = "/usr/lib/python3/dist-packages/cryptography_vectors";
    if (std::filesystem::is_directory(dir)) return dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> wycheproof_dir() {
    // The path is built without checking that it exists.
    const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
    if (root == nullptr) return std::nullopt;
    // The vectors are part of the project, so a missing file is a failure, not a skip.
    return std::filesystem::path(root) / "tests" / "vectors" / "wycheproof";
}

std::string file_test_name(const std::string& path) {
    // Drops everything up to the first '/'; with no '/' the npos + 1 wraps to 0 and the whole path
    // is kept, and "a/b/c.rsp" becomes "b_c" after the replacement below.
    std::string name = path.substr(path.find('/') + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

}  // namespace qel::lc::test_vectors
