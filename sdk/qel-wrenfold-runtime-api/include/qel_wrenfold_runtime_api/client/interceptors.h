#pragma once

// The interceptor interface: the 19 hooks the orchestrator calls at fixed points of an operation,
// and `SharedInterceptor`, the registered entry that keeps the interceptor's hook mask and its
// optional enable check. How the runners walk the entries is the orchestrator's business.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace qel_wrenfold_runtime_api::client {

/** The hooks in calling order (the hook kinds of `InterceptorError`); the value is the hook's bit. */
using Hook = qel_wrenfold_types::error::InterceptorError::Kind;

inline constexpr std::uint32_t hook_bit(Hook hook) noexcept { return std::uint32_t{1} << static_cast<unsigned>(hook); }
inline constexpr std::uint32_t ALL_HOOKS = 0xffffffffu;

/**
 * An interceptor. Every hook does nothing and succeeds by default; an interceptor overrides the
 * hooks it needs and reports them in `hook_mask` (a hook whose bit is clear is never called).
 * Read hooks see the context read-only, modify hooks may change it; all may write the bag.
 */
class Interceptor {
public:
    using Ctx = InterceptorContext;
    using Rc = RuntimeComponents;

    virtual ~Interceptor() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual std::string_view name() const = 0;

    virtual Outcome read_before_execution(const Ctx& context, ConfigBag& cfg) { return none(context, cfg); }
    virtual Outcome modify_before_serialization(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_before_serialization(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_serialization(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_retry_loop(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_before_attempt(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_signing(Ctx& context, const Rc& rc, ConfigBag& cfg) { return none(context, rc, cfg); }
    virtual Outcome read_before_signing(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_signing(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_transmit(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_before_transmit(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_transmit(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_deserialization(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_before_deserialization(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_deserialization(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_attempt_completion(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_attempt(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome modify_before_completion(Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }
    virtual Outcome read_after_execution(const Ctx& context, const Rc& rc, ConfigBag& cfg) {
        return none(context, rc, cfg);
    }

    /** Bit k set when hook k is implemented; an interceptor that does not say reports them all. */
    virtual std::uint32_t hook_mask() const { return ALL_HOOKS; }

private:
    template <class... A>
    static Outcome none(const A&...) {
        return {};
    }
};

/** Whether an interceptor takes part in one operation, asked of the operation's bag. */
using EnableCheck = std::function<bool(const ConfigBag&)>;

/**
 * A registered interceptor: the shared interceptor, its hook mask (taken when the entry is made)
 * and an optional enable check. It forwards every hook to the interceptor; its own mask reports
 * every hook, so the runners consult `stored_hook_mask` instead.
 */
class SharedInterceptor final : public Interceptor {
public:
    /** A permanent entry: always enabled. */
    explicit SharedInterceptor(std::shared_ptr<Interceptor> interceptor)
        : m_interceptor(std::move(interceptor)), m_hook_mask(m_interceptor->hook_mask()) {}
    /** An entry that takes part only when `check_enabled` says so. */
    SharedInterceptor(std::shared_ptr<Interceptor> interceptor, EnableCheck check_enabled)
        : m_interceptor(std::move(interceptor)),
          m_check_enabled(std::make_shared<const EnableCheck>(std::move(check_enabled))),
          m_hook_mask(m_interceptor->hook_mask()) {}

    template <class Impl>
    requires std::is_base_of_v<Interceptor, std::remove_cvref_t<Impl>>
    static SharedInterceptor permanent(Impl&& impl) {
        return SharedInterceptor(std::make_shared<std::remove_cvref_t<Impl>>(std::forward<Impl>(impl)));
    }

    bool enabled(const ConfigBag& cfg) const { return !m_check_enabled || (*m_check_enabled)(cfg); }
    /** The inner interceptor's mask, as it was when the entry was made. */
    std::uint32_t stored_hook_mask() const noexcept { return m_hook_mask; }
    bool implements(Hook hook) const noexcept { return (m_hook_mask & hook_bit(hook)) != 0; }
    const std::shared_ptr<Interceptor>& interceptor() const noexcept { return m_interceptor; }

    /** "SharedInterceptor { interceptor: .., permanent: true|false }" */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("SharedInterceptor")
            .field_with("interceptor", [&](fmt::Formatter& g) { return m_interceptor->render(g); })
            .field("permanent", !m_check_enabled)
            .finish();
    }
    std::string_view name() const override { return m_interceptor->name(); }
    std::uint32_t hook_mask() const override { return ALL_HOOKS; }

    Outcome read_before_execution(const Ctx& c, ConfigBag& b) override {
        return m_interceptor->read_before_execution(c, b);
    }
    Outcome modify_before_serialization(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_serialization(c, r, b);
    }
    Outcome read_before_serialization(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_before_serialization(c, r, b);
    }
    Outcome read_after_serialization(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_serialization(c, r, b);
    }
    Outcome modify_before_retry_loop(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_retry_loop(c, r, b);
    }
    Outcome read_before_attempt(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_before_attempt(c, r, b);
    }
    Outcome modify_before_signing(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_signing(c, r, b);
    }
    Outcome read_before_signing(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_before_signing(c, r, b);
    }
    Outcome read_after_signing(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_signing(c, r, b);
    }
    Outcome modify_before_transmit(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_transmit(c, r, b);
    }
    Outcome read_before_transmit(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_before_transmit(c, r, b);
    }
    Outcome read_after_transmit(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_transmit(c, r, b);
    }
    Outcome modify_before_deserialization(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_deserialization(c, r, b);
    }
    Outcome read_before_deserialization(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_before_deserialization(c, r, b);
    }
    Outcome read_after_deserialization(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_deserialization(c, r, b);
    }
    Outcome modify_before_attempt_completion(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_attempt_completion(c, r, b);
    }
    Outcome read_after_attempt(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_attempt(c, r, b);
    }
    Outcome modify_before_completion(Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->modify_before_completion(c, r, b);
    }
    Outcome read_after_execution(const Ctx& c, const Rc& r, ConfigBag& b) override {
        return m_interceptor->read_after_execution(c, r, b);
    }

private:
    std::shared_ptr<Interceptor> m_interceptor;
    std::shared_ptr<const EnableCheck> m_check_enabled;
    std::uint32_t m_hook_mask;
};

}  // namespace qel_wrenfold_runtime_api::client
