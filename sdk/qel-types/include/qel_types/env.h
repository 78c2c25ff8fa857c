#pragma once

// The environment reader of the providers: the process environment, or a fixed map for tests.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_types::env {

/**
 * Why a variable could not be read: it is absent, or its value is not valid UTF-8. Such a value may
 * be a key, so it is held as a secret: wiped when the error goes, redacted in the rendering.
 */
class EnvVarError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { NotPresent, NotUnicode };

    static EnvVarError not_present() { return EnvVarError(Kind::NotPresent, {}); }
    /** Takes the raw value and wipes the string it came in. */
    static EnvVarError not_unicode(std::string raw) {
        return EnvVarError(Kind::NotUnicode, qel_wrenfold_types::secret::SecretString::take(raw));
    }

    Kind kind() const noexcept { return m_kind; }
    /** The raw value of a NotUnicode variable. */
    std::string_view raw() const noexcept { return m_raw.expose(); }

    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    EnvVarError(Kind kind, qel_wrenfold_types::secret::SecretString raw) : m_kind(kind), m_raw(std::move(raw)) {}
    Kind m_kind;
    qel_wrenfold_types::secret::SecretString m_raw;
};

class Env final {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    /** The process environment. */
    static Env real() { return Env(nullptr); }
    /** A fixed map; the process environment is never consulted. Copies share the map. */
    static Env from_fake(Map variables) { return Env(std::make_shared<const Map>(std::move(variables))); }

    tl::expected<std::string, EnvVarError> get(std::string_view name) const;
    bool is_real() const noexcept { return m_fake == nullptr; }

    /** "Env(Real)" or "Env(Fake({..}))" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    explicit Env(std::shared_ptr<const Map> fake) : m_fake(std::move(fake)) {}
    std::shared_ptr<const Map> m_fake;
};

}  // namespace qel_types::env
