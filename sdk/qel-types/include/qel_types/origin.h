/*
 * Records where a configuration value came from as two parts: the source (Imds, profile file,
 * environment variable, programmatic or unknown) and whether the value applies to every service or
 * to one. The constructor is private, so the named factories are the only way to build one.
 * Because of this, Imds and Unknown always pair with Shared. Equality compares both parts, and
 * render, defined in sdk_config.cpp, writes forms such as "Origin { inner: ProfileFile(Service)
 * }".
 */
#pragma once

#include <cstdint>

#include "qel_wrenfold_types/fmt.h"

namespace qel_types::origin {

/** Whether a setting applies to every service or to one. */
enum class OriginKind : std::uint8_t { Shared = 0, Service = 1 };

/** Where a configuration value came from. */
class Origin final {
public:
    enum class Inner : std::uint8_t {
        Imds = 0,
        ProfileFile = 1,
        EnvironmentVariable = 2,
        Programmatic = 3,
        Unknown = 4
    };

    static Origin imds() noexcept { return Origin(Inner::Imds, OriginKind::Shared); }
    static Origin shared_profile_file() noexcept { return Origin(Inner::ProfileFile, OriginKind::Shared); }
    static Origin service_profile_file() noexcept { return Origin(Inner::ProfileFile, OriginKind::Service); }
    static Origin shared_environment_variable() noexcept {
        return Origin(Inner::EnvironmentVariable, OriginKind::Shared);
    }
    static Origin service_environment_variable() noexcept {
        return Origin(Inner::EnvironmentVariable, OriginKind::Service);
    }
    static Origin shared_config() noexcept { return Origin(Inner::Programmatic, OriginKind::Shared); }
    static Origin service_config() noexcept { return Origin(Inner::Programmatic, OriginKind::Service); }
    // Unknown is paired with Shared, so it equals only another unknown(). SdkConfig::get_origin
    // returns this for any setting without a recorded origin.
    static Origin unknown() noexcept { return Origin(Inner::Unknown, OriginKind::Shared); }

    Inner inner() const noexcept { return m_inner; }
    /** The kind of ProfileFile, EnvironmentVariable and Programmatic (Shared for the others). */
    OriginKind kind() const noexcept { return m_kind; }
    bool is_unknown() const noexcept { return m_inner == Inner::Unknown; }
    bool is_programmatic() const noexcept { return m_inner == Inner::Programmatic; }

    // Compares source and kind together, so shared_profile_file() and service_profile_file() are
    // not equal.
    friend bool operator==(const Origin&, const Origin&) = default;

    /** "Origin { inner: ProfileFile(Shared) }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    // Private, so every pairing of source and kind comes from one of the factories above.
    Origin(Inner inner, OriginKind kind) noexcept : m_inner(inner), m_kind(kind) {}
    Inner m_inner;
    OriginKind m_kind;
};

}  // namespace qel_types::origin
