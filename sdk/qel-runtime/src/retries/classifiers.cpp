/*
 * Helpers for retry classifiers: a list of error codes to match, parsing of a response's
 * retry-after header, and construction of a RetryAction from a code or from an earlier action.
 * classify_code checks throttling codes before transient ones, and with_previous only adds a
 * header delay to a retry that was already indicated without one.
 */
#include "qel_runtime/retries/classifiers.h"

#include <charconv>
#include <cstdint>

namespace qel_runtime::retries::classifiers {

// m_codes holds one of several container types; whichever is held is scanned linearly with an
// exact, case-sensitive string_view comparison.
bool ErrorCodes::contains(std::string_view code) const {
    return std::visit(
        [&](const auto& codes) {
            for (const auto& entry : codes) {
                if (std::string_view(entry) == code) return true;
            }
            return false;
        },
        m_codes);
}

fmt::FmtResult ErrorCodes::render(fmt::Formatter& f) const {
    return std::visit(
        [&](const auto& codes) {
            auto list = f.debug_list();
            for (const auto& entry : codes) list.entry(std::string_view(entry));
            return list.finish();
        },
        m_codes);
}

std::optional<api::Duration> retry_after(const api::InterceptorContext& context) {
    const api::HttpResponse* response = context.response();
    // No response, or no header on it, means no delay.
    if (response == nullptr) return std::nullopt;
    const auto value = response->headers().get("x-zorv-retry-after");
    if (!value) return std::nullopt;
    // An unsigned decimal count of milliseconds: one optional "+", then digits only (an unsigned
    // parse takes no sign, space or other byte, and must reach the end).
    std::string_view digits = *value;
    // "1500" gives 1.5 s, and so does "+1500"; "-1", " 1500", "1.5" and "" give none.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t millis = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Counts beyond what a duration holds (about 292 years) are held at the longest duration rather
    // than wrapping round to a short or negative delay.
    constexpr std::uint64_t MAX_SECONDS = static_cast<std::uint64_t>(api::Duration::max().count() / 1'000'000'000) - 1;
    // Whole seconds and the millisecond remainder are converted separately, so the full count is
    // never scaled to nanoseconds at once.
    if (millis / 1000 > MAX_SECONDS) return api::Duration::max();
    return std::chrono::duration_cast<api::Duration>(std::chrono::seconds(millis / 1000)) +
           std::chrono::nanoseconds((millis % 1000) * 1'000'000);
}

std::optional<api::RetryAction> classify_code(std::string_view code, const ErrorCodes& throttling,
                                              const ErrorCodes& transient, std::optional<api::Duration> delay) {
    using qel_wrenfold_types::error::RetryErrorKind;
    // A code listed in both sets counts as throttling, because that set is checked first.
    if (throttling.contains(code)) return api::RetryAction::retry_indicated({RetryErrorKind::ThrottlingError, delay});
    if (transient.contains(code)) return api::RetryAction::retry_indicated({RetryErrorKind::TransientError, delay});
    return std::nullopt;
}

// Returns no action unless previous indicated a retry with a reason but no delay, and the response
// carries a valid retry-after value; in that case it keeps the kind and adds the delay.
api::RetryAction with_previous(const api::InterceptorContext& context, const api::RetryAction& previous) {
    if (previous.kind() == api::RetryAction::Kind::RetryIndicated && previous.reason() &&
        !previous.reason()->retry_after) {
        if (const auto delay = retry_after(context)) {
            return api::RetryAction::retry_indicated({previous.reason()->kind, delay});
        }
    }
    return api::RetryAction::no_action_indicated();
}

}  // namespace qel_runtime::retries::classifiers
