#pragma once

// The environment shim: reads variables from the process environment or from a fixed map, so the
// lookups that read the environment can be tested without touching the process's own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/fmt.h"

namespace qel_runtime::env {

enum class EnvError : std::uint8_t { NotPresent, NotUnicode };

class Env final {
public:
    /** Reads the process environment on every call. */
    static Env real();
    /** Answers from `values` only. */
    static Env from_map(std::map<std::string, std::string> values);

    /** The value as text; NotPresent when absent, NotUnicode when not valid UTF-8. Never changes the environment. */
    tl::expected<std::string, EnvError> get(std::string_view name) const;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    explicit Env(std::shared_ptr<const std::map<std::string, std::string>> fixed) : m_fixed(std::move(fixed)) {}
    std::shared_ptr<const std::map<std::string, std::string>> m_fixed;
};

}  // namespace qel_runtime::env
