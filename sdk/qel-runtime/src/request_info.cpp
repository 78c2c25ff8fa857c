/*
 * Two interceptors that cooperate through the config bag. ServiceClockSkewInterceptor runs on a
 * response before deserialization. It reads the response's date header and stores how far the
 * service's clock is ahead of the local one, or zero when it is behind. Before each transmit,
 * RequestInfoInterceptor writes the request-info header from three pieces: a ttl (now plus read
 * time-out plus the stored skew), the attempt count, and the maximum attempts. The ttl appears
 * only after a skew has been stored.
 */
#include "qel_runtime/request_info.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::service_clock_skew {

using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::date_time::DateTimeFormat;

// Only a missing time source fails the call; a missing or unparsable date header is traced and
// stores nothing, which leaves any earlier skew in place.
api::Outcome ServiceClockSkewInterceptor::modify_before_deserialization(Ctx& context, const Rc& rc,
                                                                        api::ConfigBag& cfg) {
    const auto time_source = rc.time_source();
    if (!time_source)
        return tl::unexpected(api::BoxError::from_message("a time source is required (service clock skew)"));
    // The time of receipt is read before the response is looked at.
    const DateTime received = DateTime::from_system_time(time_source->now());
    const api::HttpResponse& response = context.expect_response();

    auto service_time = [&]() -> tl::expected<DateTime, std::string> {
        const auto date = response.headers().get("date");
        if (!date) return tl::unexpected(std::string("Response from server does not include a `date` header"));
        auto parsed = DateTime::from_str(*date, DateTimeFormat::HttpDate);
        if (!parsed) return tl::unexpected(fmt::display_string(parsed.error()));
        return *parsed;
    }();
    if (!service_time) {
        QEL_TRACE("qel_runtime::service_clock_skew", "failed to calculate clock skew of service from response: " +
                                                         service_time.error() + ". Ignoring this error...");
        return {};
    }
    // Example: a service date of 12:00:05 and receipt at 12:00:03.4 give 1.6 s, stored as
    // 1600000000 ns after rounding with nearbyint; receipt at 12:00:06 gives -1 s, stored as zero.
    const double ahead = service_time->as_secs_f64() - received.as_secs_f64();
    // A service behind the local clock (or a difference that is not a number) counts as no skew.
    const double seconds = ahead > 0 ? ahead : 0.0;
    const auto skew = std::chrono::duration_cast<api::Duration>(
        std::chrono::duration<double, std::nano>(std::nearbyint(seconds * 1e9)));
    cfg.interceptor_state().store_put(ServiceClockSkew{skew});
    return {};
}

}  // namespace qel_runtime::service_clock_skew

namespace qel_runtime::request_info {
namespace {

using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::date_time::DateTimeFormat;

// When the client stops waiting for this attempt, as YYYYMMDDTHHMMSSZ; none unless a read time-out
// and a measured skew are both known and their sum with the current time is representable.
std::optional<std::string> build_ttl(const api::ConfigBag& cfg, qel_wrenfold_async::SystemTime now) {
    // load_newest first checks that a TimeoutConfig was stored at all, because load returns it by
    // value; a config without a read time-out also yields no ttl.
    if (cfg.load_newest<qel_wrenfold_types::timeout::TimeoutConfig>() == nullptr) return std::nullopt;
    const auto read_timeout = cfg.load<qel_wrenfold_types::timeout::TimeoutConfig>().read_timeout.duration();
    if (!read_timeout) return std::nullopt;
    const auto* skew = cfg.load<service_clock_skew::ServiceClockSkew>();
    if (skew == nullptr) return std::nullopt;
    // Summed as 128-bit nanoseconds so that a large time-out cannot overflow before from_nanos
    // checks the range. Example: now 12:00:00.7, read time-out 30 s and skew 2 s give 12:00:32.7,
    // which drops to whole seconds, 12:00:32.
    const __int128 nanos =
        static_cast<__int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) +
        std::chrono::duration_cast<std::chrono::nanoseconds>(*read_timeout).count() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(skew->inner).count();
    auto until = DateTime::from_nanos(nanos);
    if (!until) return std::nullopt;
    const DateTime whole_seconds = DateTime::from_secs(until->secs());
    // The whole-second time must also fit a system time, or no ttl is sent.
    if (!whole_seconds.to_system_time()) return std::nullopt;
    auto text = whole_seconds.format(DateTimeFormat::Rfc3339);
    if (!text) qel_wrenfold_types::fatal::fatal("the resulting DateTime will always be valid");
    // Dashes and colons are removed from the RFC 3339 text, leaving the compact form that ends in
    // "T120032Z" for the example above.
    std::string compact;
    for (const char c : *text) {
        if (c != '-' && c != ':') compact.push_back(c);
    }
    return compact;
}

}  // namespace

// Joins pairs as "key=value" separated by "; ", e.g. "attempt=2; max=3".
std::string RequestInfoPairs::to_text() const {
    std::string text;
    for (const auto& [key, value] : m_pairs) {
        if (!text.empty()) text += "; ";
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

api::Outcome RequestInfoInterceptor::modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) {
    const auto time_source = rc.time_source();
    if (!time_source) return tl::unexpected(api::BoxError::from_message("A timesource must be provided"));
    RequestInfoPairs pairs;
    // attempt falls back to 0 when no count is stored, and max is added only when a RetryConfig is
    // stored. insert replaces any earlier header, so each retry sends the current values.
    if (auto ttl = build_ttl(cfg, time_source->now())) pairs.add("ttl", std::move(*ttl));
    const auto* attempts = cfg.load<qel_wrenfold_runtime::client::orchestrator::RequestAttempts>();
    pairs.add("attempt", std::to_string(attempts != nullptr ? attempts->attempts : 0));
    if (cfg.load_newest<qel_wrenfold_types::retry::RetryConfig>() != nullptr) {
        pairs.add("max", std::to_string(cfg.load<qel_wrenfold_types::retry::RetryConfig>().max_attempts));
    }
    context.expect_request_mut().headers_mut().insert("zorv-sdk-request", pairs.to_text());
    return {};
}

}  // namespace qel_runtime::request_info
