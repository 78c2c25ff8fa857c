#pragma once

// Replays a fuzz target over its seed corpus and over a fixed number of mutations of it (a seeded
// generator, so every run checks the same inputs). The sanitizer builds of the tests turn this into
// a small, repeatable fuzzing pass; `make fuzz` runs the real coverage-guided fuzzer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace varnhold_test {

inline std::vector<std::string> load_corpus(const std::string& relative_dir) {
    const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
    std::vector<std::string> inputs;
    if (root == nullptr) {
        ADD_FAILURE() << "VARNHOLD_SOURCE_DIR is not set";
        return inputs;
    }
    const std::filesystem::path dir = std::filesystem::path(root) / relative_dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_FALSE(inputs.empty()) << dir;
    return inputs;
}

inline void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

/** Runs every corpus input, then `mutations` mutated inputs (flips, inserts, deletes, splices, cuts). */
inline void replay(const std::string& relative_dir, int mutations, std::string_view dictionary) {
    const std::vector<std::string> corpus = load_corpus(relative_dir);
    for (const auto& input : corpus) run(input);
    if (corpus.empty()) return;
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < mutations; ++i) {
        std::string input = corpus[rng() % corpus.size()];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
            switch (rng() % 6) {
            case 0:
                if (at < input.size()) input[at] = static_cast<char>(rng());
                break;
            case 1: input.insert(at, 1, dictionary[rng() % dictionary.size()]); break;
            case 2:
                if (at < input.size()) input.erase(at, 1 + rng() % 3);
                break;
            case 3: input.insert(at, corpus[rng() % corpus.size()]); break;
            case 4: input.resize(at); break;
            default:
                if (at < input.size()) input[at] = static_cast<char>(input[at] ^ (1 << (rng() % 8)));
            }
        }
        run(input);
    }
}

}  // namespace varnhold_test
