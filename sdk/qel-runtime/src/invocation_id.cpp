#include "qel_runtime/invocation_id.h"

#include <array>
#include <random>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/http/headers.h"

namespace qel_runtime::invocation_id {
namespace {

// splitmix64: a fast generator with a 64-bit state; every state gives a distinct output sequence.
std::uint64_t next_u64(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The calling thread's generator, seeded once per thread from the system's entropy.
std::uint64_t thread_next_u64() {
    thread_local std::uint64_t state = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return next_u64(state);
}

}  // namespace

InvocationId::InvocationId(std::string value) : m_value(std::move(value)) {
    if (!qel_wrenfold_types::http::HeaderValue::from_text(m_value)) {
        qel_wrenfold_types::fatal::fatal("invocation ID must be a valid HTTP header value");
    }
}

DefaultInvocationIdGenerator::DefaultInvocationIdGenerator() : m_state(std::make_shared<State>(thread_next_u64())) {}

tl::expected<std::optional<InvocationId>, api::BoxError> DefaultInvocationIdGenerator::generate() const {
    std::array<std::uint8_t, 16> bytes{};
    {
        // One draw of sixteen bytes is one step no other draw interleaves with.
        std::lock_guard lock(m_state->mutex);
        for (std::size_t half = 0; half < 2; ++half) {
            const std::uint64_t word = next_u64(m_state->rng);
            for (std::size_t i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
    }
    // RFC 9562, section 5.4: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(HEX[bytes[i] >> 4]);
        text.push_back(HEX[bytes[i] & 0x0f]);
    }
    return InvocationId(std::move(text));
}

api::Outcome InvocationIdInterceptor::modify_before_retry_loop(Ctx&, const Rc&, api::ConfigBag& cfg) {
    const auto* shared = cfg.load<SharedInvocationIdGenerator>();
    auto generated = shared != nullptr ? shared->inner->generate() : m_default.generate();
    if (!generated) return tl::unexpected(std::move(generated.error()));
    if (*generated) cfg.interceptor_state().store_put(std::move(**generated));
    return {};
}

api::Outcome InvocationIdInterceptor::modify_before_transmit(Ctx& context, const Rc&, api::ConfigBag& cfg) {
    api::HttpRequest& request = context.expect_request_mut();
    const auto* id = cfg.load<InvocationId>();
    if (id == nullptr) return {};
    request.headers_mut().append("zorv-sdk-invocation-id", id->as_str());
    return {};
}

}  // namespace qel_runtime::invocation_id
