#pragma once

// Identities and auth-scheme options: what an identity resolver hands to a signer, the candidates an
// auth-scheme option resolver lists, and the ready-now-or-later result through which identities,
// endpoints, HTTP responses and DNS answers are delivered.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_wrenfold_runtime_api::client {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::config_bag::FrozenLayer;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::type_erasure::TypeId;

// ---- NowOrLater -----------------------------------------------------------------------------

/**
 * A result that is ready now or produced later by a task, handed out once. Awaiting it a second
 * time is a programming error and ends the program with "cannot be called twice".
 */
template <class T>
class NowOrLater final {
public:
    static NowOrLater ready(T value) { return NowOrLater(std::in_place_index<0>, std::move(value)); }
    static NowOrLater later(Task<T> task) { return NowOrLater(std::in_place_index<1>, std::move(task)); }

    NowOrLater(NowOrLater&&) noexcept = default;
    NowOrLater& operator=(NowOrLater&&) noexcept = default;

    bool is_ready() const noexcept { return m_state.index() == 0; }
    bool is_later() const noexcept { return m_state.index() == 1; }
    bool is_taken() const noexcept { return m_state.index() == 2; }

    /** The ready value, taken without a run loop; a deferred or taken future is a caller's bug. */
    T take_ready() {
        if (!is_ready()) qel_wrenfold_types::fatal::fatal("cannot be called twice");
        T value = std::move(std::get<0>(m_state));
        m_state.template emplace<2>();
        return value;
    }

    /**
     * The value as a task: the ready one at once, otherwise the deferred task itself. The state is
     * taken out here, so the task does not refer back to this object.
     */
    Task<T> get() {
        if (is_ready()) return hand_over(take_ready());
        if (!is_later()) qel_wrenfold_types::fatal::fatal("cannot be called twice");
        Task<T> task = std::move(std::get<1>(m_state));
        m_state.template emplace<2>();
        return task;
    }

private:
    struct Taken {};
    static Task<T> hand_over(T value) { co_return std::move(value); }
    template <std::size_t I, class V>
    NowOrLater(std::in_place_index_t<I> index, V&& value) : m_state(index, std::forward<V>(value)) {}

    std::variant<T, Task<T>, Taken> m_state;
};

// ---- IdentityCachePartition -----------------------------------------------------------------

/** The key under which an identity cache keeps one resolver's identities; every one is distinct. */
class IdentityCachePartition final {
public:
    /** A new partition from the process-wide counter. */
    static IdentityCachePartition make() noexcept {
        static std::atomic<std::uint64_t> next{0};
        return IdentityCachePartition(next.fetch_add(1, std::memory_order_relaxed));
    }
    std::uint64_t id() const noexcept { return m_id; }
    friend bool operator==(const IdentityCachePartition&, const IdentityCachePartition&) = default;
    /** "IdentityCachePartition { id: N }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("IdentityCachePartition").field("id", m_id).finish();
    }

private:
    explicit IdentityCachePartition(std::uint64_t id) noexcept : m_id(id) {}
    std::uint64_t m_id;
};

// ---- Identity -------------------------------------------------------------------------------

namespace detail {

// A shared value with the printer made for its actual type.
class SharedValue {
public:
    virtual ~SharedValue() = default;
    virtual TypeId type() const noexcept = 0;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
};

template <class T>
class SharedValueOf final : public SharedValue {
public:
    explicit SharedValueOf(T value) : m_value(std::move(value)) {}
    TypeId type() const noexcept override { return qel_wrenfold_types::type_erasure::type_id<T>(); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return fmt::render_value(f, m_value); }
    const T& value() const noexcept { return m_value; }

private:
    T m_value;
};

template <class T>
const T* shared_value_as(const SharedValue* value) noexcept {
    if (value == nullptr || !(value->type() == qel_wrenfold_types::type_erasure::type_id<T>())) return nullptr;
    return &static_cast<const SharedValueOf<T>*>(value)->value();
}

struct TypeIdHash {
    std::size_t operator()(const TypeId& id) const noexcept { return static_cast<std::size_t>(id.hash()); }
};

using PropertyMap = std::unordered_map<TypeId, std::shared_ptr<const SharedValue>, TypeIdHash>;

}  // namespace detail

/** The error of `IdentityBuilder::build`: its only kind is a missing `data`. */
class IdentityBuildError final : public qel_wrenfold_types::error::Error {
public:
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("required field `data` missing"); }
    /** "BuildError { kind: MissingRequiredField(\"data\") }" */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("BuildError")
            .field_with("kind",
                        [](fmt::Formatter& g) { return g.debug_tuple("MissingRequiredField").field("data").finish(); })
            .finish();
    }
};

class IdentityBuilder;

/** A resolved identity (for credentials: the credentials record); copies share everything. */
class Identity final {
public:
    static IdentityBuilder builder();

    /** The data under its type, or null when it is of another type. */
    template <class T>
    const T* data() const noexcept {
        return detail::shared_value_as<T>(m_data.get());
    }
    const std::optional<SystemTime>& expiration() const noexcept { return m_expiration; }

    /** The property stored under T, or null. */
    template <class T>
    const T* property() const noexcept {
        const auto it = m_properties->find(qel_wrenfold_types::type_erasure::type_id<T>());
        if (it == m_properties->end()) return nullptr;
        return detail::shared_value_as<T>(it->second.get());
    }
    std::size_t property_count() const noexcept { return m_properties->size(); }

    /** "Identity { data: .., expiration: .., property_0: .., ... }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        auto s = f.debug_struct("Identity");
        s.field_with("data", [&](fmt::Formatter& g) { return m_data->render(g); });
        s.field("expiration", m_expiration);
        std::size_t index = 0;
        for (const auto& [id, value] : *m_properties) {
            const std::string name = "property_" + std::to_string(index++);
            s.field_with(name, [&](fmt::Formatter& g) { return value->render(g); });
        }
        return s.finish();
    }

private:
    friend class IdentityBuilder;
    Identity(std::shared_ptr<const detail::SharedValue> data, std::optional<SystemTime> expiration,
             std::shared_ptr<const detail::PropertyMap> properties)
        : m_data(std::move(data)), m_expiration(expiration), m_properties(std::move(properties)) {}

    std::shared_ptr<const detail::SharedValue> m_data;
    std::optional<SystemTime> m_expiration;
    std::shared_ptr<const detail::PropertyMap> m_properties;
};

class IdentityBuilder final {
public:
    /** Sets the data together with the printer of its type. */
    template <class T>
    IdentityBuilder& data(T value) {
        m_data = std::make_shared<const detail::SharedValueOf<T>>(std::move(value));
        return *this;
    }
    IdentityBuilder& expiration(std::optional<SystemTime> at) {
        m_expiration = at;
        return *this;
    }
    /** Stores a property under its type, replacing an earlier one of the same type. */
    template <class T>
    IdentityBuilder& property(T value) {
        m_properties[qel_wrenfold_types::type_erasure::type_id<T>()] =
            std::make_shared<const detail::SharedValueOf<T>>(std::move(value));
        return *this;
    }

    tl::expected<Identity, IdentityBuildError> build() {
        if (!m_data) return tl::unexpected(IdentityBuildError{});
        return Identity(std::move(m_data), m_expiration,
                        std::make_shared<const detail::PropertyMap>(std::move(m_properties)));
    }

private:
    std::shared_ptr<const detail::SharedValue> m_data;
    std::optional<SystemTime> m_expiration;
    detail::PropertyMap m_properties;
};

inline IdentityBuilder Identity::builder() { return IdentityBuilder(); }

/** An identity or the resolver's error, now or later. */
using IdentityFuture = NowOrLater<tl::expected<Identity, BoxError>>;

// ---- auth schemes ---------------------------------------------------------------------------

/** The text id of an auth scheme ("noAuth", "sealwright", ...); equal when the texts are. */
class AuthSchemeId final {
public:
    /** A borrowed static text. */
    constexpr AuthSchemeId(const char* id) noexcept : m_id(std::string_view(id)) {}  // NOLINT: ids are literals
    static AuthSchemeId from_static(std::string_view id) noexcept { return AuthSchemeId(id); }
    static AuthSchemeId owned(std::string id) { return AuthSchemeId(std::move(id)); }

    std::string_view as_str() const noexcept {
        return std::visit([](const auto& text) { return std::string_view(text); }, m_id);
    }
    friend bool operator==(const AuthSchemeId& a, const AuthSchemeId& b) noexcept { return a.as_str() == b.as_str(); }
    /** "AuthSchemeId { scheme_id: \"..\" }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AuthSchemeId").field("scheme_id", as_str()).finish();
    }

private:
    explicit AuthSchemeId(std::string_view id) noexcept : m_id(id) {}
    explicit AuthSchemeId(std::string id) : m_id(std::move(id)) {}
    std::variant<std::string_view, std::string> m_id;
};

inline constexpr const char* NO_AUTH_SCHEME_ID = "noAuth";

/** The error of `AuthSchemeOptionBuilder::build`: the static name of the missing field. */
class AuthSchemeOptionBuilderError final : public qel_wrenfold_types::error::Error {
public:
    explicit AuthSchemeOptionBuilderError(std::string_view field) noexcept : m_field(field) {}
    std::string_view field() const noexcept { return m_field; }
    fmt::FmtResult display(fmt::Formatter& f) const override {
        QEL_FMT_TRY(f.write_str("required field `"));
        QEL_FMT_TRY(f.write_str(m_field));
        return f.write_str("` missing");
    }
    /** "AuthSchemeOptionBuilderError { kind: MissingRequiredField(\"auth_scheme_id\") }" */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("AuthSchemeOptionBuilderError")
            .field_with(
                "kind",
                [&](fmt::Formatter& g) { return g.debug_tuple("MissingRequiredField").field(m_field).finish(); })
            .finish();
    }

private:
    std::string_view m_field;
};

class AuthSchemeOptionBuilder;

/** One candidate auth scheme of an operation, with its per-option configuration. */
class AuthSchemeOption final {
public:
    AuthSchemeOption(AuthSchemeId id) : m_scheme_id(std::move(id)) {}  // NOLINT: an id alone is an option
    static AuthSchemeOptionBuilder builder();

    const AuthSchemeId& scheme_id() const noexcept { return m_scheme_id; }
    const std::optional<FrozenLayer>& properties() const noexcept { return m_properties; }

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AuthSchemeOption")
            .field("scheme_id", m_scheme_id)
            .field("properties", m_properties)
            .finish();
    }

private:
    friend class AuthSchemeOptionBuilder;
    AuthSchemeId m_scheme_id;
    std::optional<FrozenLayer> m_properties;
};

class AuthSchemeOptionBuilder final {
public:
    AuthSchemeOptionBuilder& scheme_id(AuthSchemeId id) {
        m_scheme_id.emplace(std::move(id));
        return *this;
    }
    AuthSchemeOptionBuilder& properties(FrozenLayer layer) {
        m_properties.emplace(std::move(layer));
        return *this;
    }
    tl::expected<AuthSchemeOption, AuthSchemeOptionBuilderError> build() {
        if (!m_scheme_id) return tl::unexpected(AuthSchemeOptionBuilderError("auth_scheme_id"));
        AuthSchemeOption option(std::move(*m_scheme_id));
        option.m_properties = std::move(m_properties);
        return option;
    }
    /** For code that always sets the id: a missing id ends the program. */
    AuthSchemeOption build_or_fatal() {
        auto built = build();
        if (!built) {
            qel_wrenfold_types::fatal::fatal("required fields set " + fmt::debug_string(built.error()));
        }
        return std::move(*built);
    }

private:
    std::optional<AuthSchemeId> m_scheme_id;
    std::optional<FrozenLayer> m_properties;
};

inline AuthSchemeOptionBuilder AuthSchemeOption::builder() { return AuthSchemeOptionBuilder(); }

// ---- DNS ------------------------------------------------------------------------------------

/** A failed DNS lookup; the resolver's error is the cause. */
class ResolveDnsError final : public qel_wrenfold_types::error::Error {
public:
    explicit ResolveDnsError(BoxError source) : m_source(std::move(source)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("failed to perform DNS lookup"); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ResolveDnsError").field("source", m_source).finish();
    }
    const qel_wrenfold_types::error::Error* source() const noexcept override { return &m_source.get(); }

private:
    BoxError m_source;
};

/** IP addresses in text form, or the lookup's error. */
using DnsFuture = NowOrLater<tl::expected<std::vector<std::string>, ResolveDnsError>>;

}  // namespace qel_wrenfold_runtime_api::client
