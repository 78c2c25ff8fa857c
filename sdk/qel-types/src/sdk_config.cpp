/*
 * Defines the out-of-line methods declared in the headers: Origin's debug form, the environment
 * reader and its error, request-id lookup, and SdkConfig's formatting, origin lookup and copy. Env
 * answers either from a fake map or from the process environment, refusing non-UTF-8 text in both
 * cases. Request ids take one header in preference to the other and are stored in error metadata
 * under QEL_REQUEST_ID. SdkConfig::render expands the field list macro, so every field appears in
 * declaration order.
 */
#include "qel_types/sdk_config.h"

#include <cstdlib>

#include "qel_types/env.h"
#include "qel_types/origin.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_types {

// ---- Origin ---------------------------------------------------------------------------------

fmt::FmtResult origin::Origin::render(fmt::Formatter& f) const {
    return f.debug_struct("Origin")
        .field_with("inner",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        const std::string_view kind = m_kind == OriginKind::Shared ? "Shared" : "Service";
                        // Writes a tuple of the source and its kind, for example
                        // "ProfileFile(Service)".
                        auto with_kind = [&](std::string_view name) {
                            return g.debug_tuple(name)
                                .field_with([&](fmt::Formatter& h) { return h.write_str(kind); })
                                .finish();
                        };
                        switch (m_inner) {
                        case Inner::Imds: return g.write_str("Imds");
                        case Inner::ProfileFile: return with_kind("ProfileFile");
                        case Inner::EnvironmentVariable: return with_kind("EnvironmentVariable");
                        case Inner::Programmatic: return with_kind("Programmatic");
                        case Inner::Unknown: return g.write_str("Unknown");
                        }
                        // Reached only by a value outside the five enumerators.
                        return g.write_str("Unknown");
                    })
        .finish();
}

// ---- Env ------------------------------------------------------------------------------------

fmt::FmtResult env::EnvVarError::display(fmt::Formatter& f) const {
    if (m_kind == Kind::NotPresent) return f.write_str("environment variable not found");
    return f.write_str("environment variable was not valid unicode");
}

fmt::FmtResult env::EnvVarError::render(fmt::Formatter& f) const {
    if (m_kind == Kind::NotPresent) return f.write_str("NotPresent");
    // The tests expect the raw value to render as "** redacted **", never as its text.
    return f.debug_tuple("NotUnicode").field(m_raw).finish();
}

tl::expected<std::string, env::EnvVarError> env::Env::get(std::string_view name) const {
    // When a fake map is set, it alone answers, and a name missing from it is NotPresent even if
    // the process has that variable.
    if (m_fake) {
        const auto it = m_fake->find(name);
        if (it == m_fake->end()) return tl::unexpected(EnvVarError::not_present());
        // A fake environment answers as the real one would: text that is not UTF-8 is refused.
        if (!qel_wrenfold_types::utf8::is_valid(it->second))
            return tl::unexpected(EnvVarError::not_unicode(it->second));
        return it->second;
    }
    // A name with NUL cannot name a variable; getenv needs a terminated copy.
    if (name.find('\0') != std::string_view::npos) return tl::unexpected(EnvVarError::not_present());
    const std::string key(name);
    // getenv's pointer refers to the process environment, which a later setenv may change, so the
    // value is copied into an owned string straight away.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return tl::unexpected(EnvVarError::not_present());
    std::string text(value);
    // Invalid text is moved into the error, so the error carries the raw bytes.
    if (!qel_wrenfold_types::utf8::is_valid(text)) return tl::unexpected(EnvVarError::not_unicode(std::move(text)));
    return text;
}

fmt::FmtResult env::Env::render(fmt::Formatter& f) const {
    return f.debug_tuple("Env")
        .field_with([&](fmt::Formatter& g) -> fmt::FmtResult {
            if (!m_fake) return g.write_str("Real");
            return g.debug_tuple("Fake").field(*m_fake).finish();
        })
        .finish();
}

// ---- request ids ----------------------------------------------------------------------------

std::optional<std::string_view> request_id::extract_request_id(const qel_wrenfold_types::http::Headers& headers) {
    // When both headers are present, the first one wins regardless of the order they were
    // inserted.
    if (auto id = headers.get("x-zorvn-requestid")) return id;
    return headers.get("x-zorv-request-id");
}

qel_wrenfold_types::error::ErrorMetadataBuilder& request_id::apply_request_id(
    qel_wrenfold_types::error::ErrorMetadataBuilder& builder, const qel_wrenfold_types::http::Headers& headers) {
    // The id is a view into the headers, so an owned copy is stored in the metadata.
    if (auto id = extract_request_id(headers)) builder.custom(QEL_REQUEST_ID, std::string(*id));
    return builder;
}

// ---- SdkConfig ------------------------------------------------------------------------------

fmt::FmtResult FrameworkMetadata::display(fmt::Formatter& f) const {
    // For name "varnhold" and version "1.2", the writes give "lib/varnhold/1.2". Without a
    // version, they give "lib/varnhold".
    QEL_FMT_TRY(f.write_str("lib/"));
    QEL_FMT_TRY(f.write_str(name.as_str()));
    if (version) {
        QEL_FMT_TRY(f.write_str("/"));
        QEL_FMT_TRY(f.write_str(version->as_str()));
    }
    return {};
}

fmt::FmtResult FrameworkMetadata::render(fmt::Formatter& f) const {
    auto s = f.debug_struct("FrameworkMetadata");
    s.field("name", name.as_str());
    s.field_with("version", [&](fmt::Formatter& g) -> fmt::FmtResult {
        // A version is rendered as None or Some("1.2").
        if (!version) return g.write_str("None");
        return g.debug_tuple("Some").field(version->as_str()).finish();
    });
    return s.finish();
}

origin::Origin SdkConfig::get_origin(std::string_view setting) const {
    // An empty map is answered at once without a lookup. A missing setting gives the same unknown
    // origin either way.
    if (m_config_origins.empty()) return Origin::unknown();
    const auto it = m_config_origins.find(setting);
    return it == m_config_origins.end() ? Origin::unknown() : it->second;
}

SdkConfigBuilder SdkConfig::to_builder() const {
    SdkConfigBuilder builder;
    // Copying the record copies the handles of shared components, owned texts as new strings, and
    // static texts as views.
    builder.m_config = *this;
    return builder;
}

fmt::FmtResult SdkConfig::render(fmt::Formatter& f) const {
    auto s = f.debug_struct("SdkConfig");
// #name turns each field's name into its label, so the labels match the getters and the macro's
// order.
#define QEL_SDK_CONFIG_RENDER(type, name) s.field(#name, m_##name);
    QEL_SDK_CONFIG_FIELDS(QEL_SDK_CONFIG_RENDER)
#undef QEL_SDK_CONFIG_RENDER
    return s.finish();
}

}  // namespace qel_types
