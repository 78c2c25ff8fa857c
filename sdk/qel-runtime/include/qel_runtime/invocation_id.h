#pragma once

// The invocation id: one random identifier per operation, the same on every attempt, sent in
// `zorv-sdk-invocation-id` so that the service can tell retries of one call from new calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"

namespace qel_runtime::invocation_id {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;

/** One operation's identifier, held as a ready header value. */
class InvocationId final {
public:
    /** The text must be a valid header value; it ends the program otherwise. */
    explicit InvocationId(std::string value);
    std::string_view as_str() const noexcept { return m_value; }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("InvocationId").field(m_value).finish(); }

private:
    std::string m_value;
};

class InvocationIdGenerator {
public:
    virtual ~InvocationIdGenerator() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual tl::expected<std::optional<InvocationId>, api::BoxError> generate() const = 0;
};

/** A generator stored in the bag, used instead of the interceptor's own. */
struct SharedInvocationIdGenerator {
    std::shared_ptr<InvocationIdGenerator> inner;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_tuple("SharedInvocationIdGenerator")
            .field_with([&](fmt::Formatter& g) { return inner->render(g); })
            .finish();
    }
};

/** Version-4 UUIDs from a fast pseudo-random generator of its own, one draw at a time. */
class DefaultInvocationIdGenerator final : public InvocationIdGenerator {
public:
    /** Seeded from the calling thread's generator, so each instance has a state of its own. */
    DefaultInvocationIdGenerator();
    /** A fixed seed (tests). */
    explicit DefaultInvocationIdGenerator(std::uint64_t seed) : m_state(std::make_shared<State>(seed)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("DefaultInvocationIdGenerator")
            .field_with("rng", [](fmt::Formatter& g) { return g.write_str("Mutex { .. }"); })
            .finish();
    }
    /** Never absent, never an error. */
    tl::expected<std::optional<InvocationId>, api::BoxError> generate() const override;

private:
    struct State {
        explicit State(std::uint64_t seed) : rng(seed) {}
        std::mutex mutex;
        std::uint64_t rng;
    };
    std::shared_ptr<State> m_state;
};

class InvocationIdInterceptor final : public api::Interceptor {
public:
    InvocationIdInterceptor() = default;
    explicit InvocationIdInterceptor(DefaultInvocationIdGenerator generator) : m_default(std::move(generator)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("InvocationIdInterceptor").field("default", m_default).finish();
    }
    std::string_view name() const override { return "InvocationIdInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ModifyBeforeRetryLoop) | api::hook_bit(api::Hook::ModifyBeforeTransmit);
    }

    /** Makes the operation's identifier (the bag's generator when it holds one). */
    api::Outcome modify_before_retry_loop(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    /** Appends `zorv-sdk-invocation-id` when the bag holds an identifier. */
    api::Outcome modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;

private:
    DefaultInvocationIdGenerator m_default;
};

}  // namespace qel_runtime::invocation_id
