#pragma once

// A temporary home directory for provider tests: real files under a fresh directory, removed with
// the fixture, and a fixed environment whose HOME points at it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "qel_runtime/env.h"

namespace qel_config::test {

class TempHome final {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-config-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        m_path = pattern;
        std::filesystem::create_directories(m_path + "/.qel");
    }
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const noexcept { return m_path; }

    /** Writes `text` to `relative` under the home directory (creating its directories). */
    std::string write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path file = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        return file.string();
    }
    std::string config(const std::string& text) const { return write(".qel/config", text); }
    std::string credentials(const std::string& text) const { return write(".qel/credentials", text); }

    /** HOME pointing here, plus `extra`. */
    qel_runtime::env::Env env(qel_runtime::env::Env::Map extra = {}) const {
        extra.insert_or_assign("HOME", m_path);
        return qel_runtime::env::Env::from_fake(std::move(extra));
    }

private:
    std::string m_path;
};

/** The whole content of the file at `path` ("" when it cannot be read). */
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qel_config::test
