#pragma once

// Minimum-throughput protection: a response body that fails when the peer stops delivering for
// longer than a grace period, a request body that records how the transport takes up its data, and
// a watch around the HTTP call that times the call out when the upload stays stalled past the grace
// period. All measure with one-second throughput logs and judge against a minimum throughput; a
// stall on the local side (nobody reading the response, a request source with nothing ready) is
// never blamed on the peer.

#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput/throughput.h"
#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/result.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {

namespace b = qel_wrenfold_types::body;
using qel_wrenfold_async::Executor;
using qel_wrenfold_async::Task;
using qel_wrenfold_async::rt::sleep::SharedAsyncSleep;
using qel_wrenfold_async::time::SharedTimeSource;
using qel_wrenfold_runtime_api::http::HttpResponse;
using qel_wrenfold_types::result::ConnectorError;

/** The settings of one guarded transfer. */
struct MinimumThroughputBodyOptions {
    Throughput minimum_throughput{1, std::chrono::seconds(1)};
    Duration grace_period = std::chrono::seconds(5);
    /** The window of the logs that feed the check. */
    Duration check_window = std::chrono::seconds(1);

    /** One byte per second over one-second windows, after `grace_period`. */
    static MinimumThroughputBodyOptions with_grace_period(Duration grace_period) noexcept {
        MinimumThroughputBodyOptions options;
        options.grace_period = grace_period;
        return options;
    }
    friend bool operator==(const MinimumThroughputBodyOptions&, const MinimumThroughputBodyOptions&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("MinimumThroughputBodyOptions")
            .field("minimum_throughput", minimum_throughput)
            .field("grace_period", grace_period)
            .field("check_window", check_window)
            .finish();
    }
};

/** A transfer that stayed below the minimum past its grace period. */
class MinimumThroughputError final : public qel_wrenfold_types::error::Error {
public:
    MinimumThroughputError(Throughput expected, Throughput actual) noexcept : m_expected(expected), m_actual(actual) {}
    const Throughput& expected() const noexcept { return m_expected; }
    const Throughput& actual() const noexcept { return m_actual; }
    /** "minimum throughput was specified at E, but throughput of A was observed" */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ThroughputBelowMinimum")
            .field("expected", m_expected)
            .field("actual", m_actual)
            .finish();
    }

private:
    Throughput m_expected;
    Throughput m_actual;
};

/**
 * A sleep that poll-shaped code can start and ask about. It runs as a small task of its own on
 * `executor` and wakes the last poller when it ends; dropping it cancels the sleep, so no timer
 * outlives the body or watch that started it.
 */
class PollSleep final {
public:
    PollSleep(const Executor& executor, const SharedAsyncSleep& sleep, Duration duration);
    PollSleep(PollSleep&&) noexcept = default;
    PollSleep& operator=(PollSleep&& other) noexcept;
    ~PollSleep();

    /** True once the sleep has ended; otherwise `waker` is kept and woken when it does. */
    bool poll(const b::Waker& waker);

private:
    struct State;
    void cancel() noexcept;
    std::shared_ptr<State> m_state;
};

/**
 * A response body that records each poll of its inner body into its own logs and ends with a
 * `MinimumThroughputError` when the peer delivered less than the minimum for longer than the
 * grace period. While polled, it asks to be polled again at least every 100 ms, so the check
 * keeps running while the inner body stays pending. Timers run on `executor`.
 */
class DownloadThroughputBody final : public b::FrameBody {
public:
    DownloadThroughputBody(b::SdkBody inner, SharedTimeSource time_source, SharedAsyncSleep sleep,
                           Duration grace_period, Executor executor);

    b::Poll<b::Frame> poll_frame(b::Context& cx) override;
    bool is_end_stream() const override { return m_inner.is_end_stream(); }
    b::SizeHint size_hint() const override { return m_inner.size_hint(); }

    /** `body` wrapped; each rebuilt copy is wrapped afresh, with new logs and no timers. */
    static b::SdkBody wrap(b::SdkBody body, SharedTimeSource time_source, SharedAsyncSleep sleep, Duration grace_period,
                           Executor executor);

private:
    b::SdkBody m_inner;
    SharedTimeSource m_time_source;
    SharedAsyncSleep m_sleep;
    Executor m_executor;
    ThroughputLogs m_logs;
    Duration m_wake_up_interval;
    MinimumThroughputBodyOptions m_options;
    std::optional<PollSleep> m_wake_up;
    std::optional<PollSleep> m_grace;
};

/** A request body that records how its data is taken up into logs shared with the upload watch. */
class UploadRecordingBody final : public b::FrameBody {
public:
    UploadRecordingBody(b::SdkBody inner, SharedTimeSource time_source, UploadThroughput throughput)
        : m_inner(std::move(inner)), m_time_source(std::move(time_source)), m_throughput(std::move(throughput)) {}

    b::Poll<b::Frame> poll_frame(b::Context& cx) override;
    bool is_end_stream() const override { return m_inner.is_end_stream(); }
    b::SizeHint size_hint() const override { return m_inner.size_hint(); }

    /** `body` wrapped; rebuilt copies feed the same logs. */
    static b::SdkBody wrap(b::SdkBody body, SharedTimeSource time_source, UploadThroughput throughput);

private:
    b::SdkBody m_inner;
    SharedTimeSource m_time_source;
    UploadThroughput m_throughput;
};

/**
 * The HTTP call, watched while it is in flight. With every input present it judges the shared
 * upload logs every check interval (and at every wake during a grace period) and, when the upload
 * stays below the minimum past the grace period, ends the call with a time-out `ConnectorError`
 * whose source is the `MinimumThroughputError`; otherwise it passes the call through unchanged.
 */
class UploadThroughputWatch final {
public:
    using CallResult = tl::expected<HttpResponse, ConnectorError>;

    UploadThroughputWatch(Task<CallResult> call, std::optional<SharedTimeSource> time_source,
                          std::optional<SharedAsyncSleep> sleep, std::optional<UploadThroughput> throughput,
                          std::optional<MinimumThroughputBodyOptions> options);

    bool is_checking() const noexcept { return m_checking.has_value(); }
    /** The call's result, or the stall's time-out; the call is cancelled and unwound when the watch fails it. */
    Task<CallResult> run() && { return watch(std::move(m_call), std::move(m_checking)); }

private:
    struct Checking {
        SharedTimeSource time_source;
        SharedAsyncSleep sleep;
        UploadThroughput throughput;
        MinimumThroughputBodyOptions options;
        Duration check_interval;
    };
    static Task<std::optional<ConnectorError>> check_until_stalled(Checking checking);
    // A coroutine over its own copy, so the task never refers back to a watch it outlived.
    static Task<CallResult> watch(Task<CallResult> call, std::optional<Checking> checking);

    Task<CallResult> m_call;
    std::optional<Checking> m_checking;
};

}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
