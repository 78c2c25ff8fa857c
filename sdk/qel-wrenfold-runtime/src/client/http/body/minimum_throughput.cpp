/*
 * Enforces a minimum transfer rate on HTTP bodies. PollSleep turns an Asio-spawned sleep into a
 * timer that can be polled: it is polled with a waker, and it wakes that waker when the sleep
 * finishes. DownloadThroughputBody records each inner poll into its own ThroughputLogs, then
 * judges the rate on the same poll, and fails the body once a grace period has passed below the
 * minimum. Uploads are split in two: UploadRecordingBody only records into an UploadThroughput,
 * while UploadThroughputWatch races the call against check_until_stalled. That loop judges the
 * same throughput on a timer and turns a lasting stall into a timeout ConnectorError.
 */
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/parked.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {
namespace {

namespace asio = boost::asio;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_types::error::BoxError;

constexpr std::string_view BODY_TARGET = "qel_wrenfold_runtime::client::http::body::minimum_throughput::http_body_1_x";
constexpr std::string_view WATCH_TARGET = "qel_wrenfold_runtime::client::http::body::minimum_throughput";

}  // namespace

// ---- PollSleep ----------------------------------------------------------------------------------

struct PollSleep::State {
    // Shared by the PollSleep and the sleep's completion handler, so it outlives whichever of the
    // two ends first; all fields below the mutex are read and written under it.
    explicit State(Executor ex) : executor(std::move(ex)) {}
    Executor executor;
    std::mutex mutex;
    // Set by the completion handler however the sleep ended, whether it finished or was cancelled;
    // cancel reads it to skip work for an ended sleep.
    bool done = false;
    // True only when the sleep ended without an exception, so a cancelled sleep leaves poll
    // returning false.
    bool fired = false;
    // The latest waker given to poll. The completion handler moves it out, so it is woken at most
    // once.
    b::Waker waker;
    // Its slot is bound to the spawned sleep; emitting it cancels that sleep.
    asio::cancellation_signal signal;
};

// The sleep is spawned here, so the timer runs from construction, not from the first poll.
PollSleep::PollSleep(const Executor& executor, const SharedAsyncSleep& sleep, Duration duration)
    : m_state(std::make_shared<State>(executor)) {
    // The handler holds its own reference, which keeps State alive after this PollSleep is moved
    // from or destroyed.
    std::shared_ptr<State> state = m_state;
    asio::co_spawn(executor, sleep.sleep(duration),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       b::Waker waker;
                       {
                           std::lock_guard lock(state->mutex);
                           state->done = true;
                           // A null exception_ptr means the sleep ran to its end; a cancellation
                           // arrives as an exception.
                           state->fired = error == nullptr;
                           waker = std::move(state->waker);
                       }
                       // Woken outside the lock: the waker may resume its task inline.
                       if (!error) waker.wake();
                   }));
}

// Cancels this object's own sleep before taking over the other's. The source is left with a null
// m_state, so its later cancel returns at once.
PollSleep& PollSleep::operator=(PollSleep&& other) noexcept {
    if (this != &other) {
        cancel();
        m_state = std::move(other.m_state);
    }
    return *this;
}

// A PollSleep that goes out of scope stops its sleep rather than letting it run on.
PollSleep::~PollSleep() { cancel(); }

void PollSleep::cancel() noexcept {
    if (!m_state) return;
    // Moving the state out clears m_state, so a second cancel, or the destructor after a
    // move-assignment, does nothing.
    std::shared_ptr<State> state = std::move(m_state);
    // The signal belongs to the sleep's executor: cancel from there, and only a sleep that has not
    // ended (its slot is cleared once it has). Asio's waits complete a cancelled operation by
    // posting, so nothing runs inline under the lock.
    auto cancelling = asio::bind_executor(state->executor, [state] {
        std::lock_guard lock(state->mutex);
        // Checked again on the executor, because the sleep may have ended between the post and
        // this handler running.
        if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
    });
    try {
        // Filled under the lock but resumed only after the lock is released, since the cancelling
        // handler takes the same mutex.
        std::optional<qel_wrenfold_async::rt::ParkedHandler<decltype(cancelling)>> parked;
        {
            std::lock_guard lock(state->mutex);
            // An ended sleep needs no cancelling, and the run loop that ran it may be gone. A running
            // one keeps its loop running, so the loop is there to take the cancellation, and cannot
            // end before the post from this thread has returned.
            if (state->done) return;
            parked.emplace(std::move(cancelling));
        }
        parked->resume();
    } catch (...) {
        // No memory for the posted work: the sleep runs to its end instead.
    }
}

// Needs a live m_state, that is, an object that has not been moved from or cancelled. It returns
// true on every poll once the sleep has fired. Otherwise it replaces the stored waker, so only the
// most recent poller is woken.
bool PollSleep::poll(const b::Waker& waker) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->fired) return true;
    m_state->waker = waker;
    return false;
}

// ---- MinimumThroughputError -------------------------------------------------------------------

fmt::FmtResult MinimumThroughputError::display(fmt::Formatter& f) const {
    // Renders, for example, "minimum throughput was specified at 1000 B/s, but throughput of 12.5
    // B/s was observed".
    QEL_FMT_TRY(f.write_str("minimum throughput was specified at "));
    QEL_FMT_TRY(m_expected.display(f));
    QEL_FMT_TRY(f.write_str(", but throughput of "));
    QEL_FMT_TRY(m_actual.display(f));
    return f.write_str(" was observed");
}

// ---- the download body --------------------------------------------------------------------------

DownloadThroughputBody::DownloadThroughputBody(b::SdkBody inner, SharedTimeSource time_source, SharedAsyncSleep sleep,
                                               Duration grace_period, Executor executor)
    : m_inner(std::move(inner)),
      m_time_source(std::move(time_source)),
      m_sleep(std::move(sleep)),
      m_executor(std::move(executor)),
      m_logs(std::chrono::seconds(1), m_time_source.now()),
      m_wake_up_interval(m_logs.resolution()),
      m_options(MinimumThroughputBodyOptions::with_grace_period(grace_period)) {}

// Takes the time before polling the inner body, so the recorded event is stamped with the moment
// the poll began.
b::Poll<b::Frame> DownloadThroughputBody::poll_frame(b::Context& cx) {
    const SystemTime now = m_time_source.now();
    b::Poll<b::Frame> polled = m_inner.poll_frame(cx);
    // Errors and the end of the body pass straight through, unrecorded and unjudged, so no
    // throughput error can follow the end.
    if (std::holds_alternative<BoxError>(polled) || b::is_end(polled)) return polled;

    if (b::is_pending(polled)) {
        QEL_TRACE(BODY_TARGET, "received poll pending");
        m_logs.record_pending(now);
    } else if (const b::Frame& frame = std::get<b::Frame>(polled); frame.is_data()) {
        QEL_TRACE(BODY_TARGET, "received data: " + std::to_string(frame.data_ref().size()));
        m_logs.record_bytes(now, frame.data_ref().size());
    } else {
        QEL_TRACE(BODY_TARGET, "received trailer");
    }

    // Keeps a poller coming back at least every bin, so the check runs while the inner body is pending.
    if (!m_wake_up) m_wake_up.emplace(m_executor, m_sleep, m_wake_up_interval);
    // A fired timer is replaced, and this task is woken, because the new timer has no waker yet.
    // The extra poll registers one. With a one-second window the interval is 100 ms, so a pending
    // inner body is still judged about every 100 ms.
    if (m_wake_up->poll(cx.waker())) {
        QEL_TRACE(BODY_TARGET, "sleep future triggered\u2014triggering a wakeup");
        m_wake_up.emplace(m_executor, m_sleep, m_wake_up_interval);
        cx.waker().wake();
    }

    // below says whether the measured rate falls under the minimum; actual is the rate that is
    // reported.
    const auto [below, actual] =
        check_against_minimum(m_logs.summarize(now), m_options.minimum_throughput, Direction::Download);
    if (below) {
        // The grace timer starts on the first poll below the minimum and is kept while the rate
        // stays low; it is not restarted on each poll.
        if (!m_grace) {
            QEL_DEBUG(BODY_TARGET, "entering minimum throughput grace period");
            m_grace.emplace(m_executor, m_sleep, m_options.grace_period);
        }
        // Fails only on a poll that is still below the minimum after the grace timer has fired.
        // For example, with a 5 s grace period, the first poll after 5 s below the minimum returns
        // the error.
        if (m_grace->poll(cx.waker())) {
            // Cleared so that any later poll starts a fresh grace period.
            m_grace.reset();
            return BoxError(MinimumThroughputError(m_options.minimum_throughput, actual));
        }
    } else if (m_grace) {
        QEL_DEBUG(BODY_TARGET, "throughput recovered; exiting grace period");
        m_grace.reset();
    }
    // While the grace period runs, frames are still handed on unchanged.
    return polled;
}

// Each inner body the mapping produces gets its own DownloadThroughputBody, with its own logs and
// timers; only the time source, sleep and executor are shared.
b::SdkBody DownloadThroughputBody::wrap(b::SdkBody body, SharedTimeSource time_source, SharedAsyncSleep sleep,
                                        Duration grace_period, Executor executor) {
    return std::move(body).map_preserve_contents([time_source = std::move(time_source), sleep = std::move(sleep),
                                                  grace_period, executor = std::move(executor)](b::SdkBody inner) {
        return b::SdkBody::from_frame_body(
            std::make_unique<DownloadThroughputBody>(std::move(inner), time_source, sleep, grace_period, executor));
    });
}

// ---- the upload body ----------------------------------------------------------------------------

b::Poll<b::Frame> UploadRecordingBody::poll_frame(b::Context& cx) {
    const SystemTime now = m_time_source.now();
    b::Poll<b::Frame> polled = m_inner.poll_frame(cx);
    if (std::holds_alternative<BoxError>(polled) || b::is_end(polled)) {
        // mark_stream_complete returns true only on its first call, so this traces once. An error
        // also ends the stream, and from then on summaries report StreamComplete.
        if (m_throughput.mark_stream_complete()) {
            QEL_TRACE(BODY_TARGET, std::string("stream completed: ") + (b::is_end(polled) ? "End" : "Error"));
        }
        return polled;
    }
    // Pending is recorded so the watch can tell a source that had nothing ready from a body nobody
    // polled.
    if (b::is_pending(polled)) {
        QEL_TRACE(BODY_TARGET, "received poll pending");
        m_throughput.record_pending(now);
        return polled;
    }
    const b::Frame& frame = std::get<b::Frame>(polled);
    // Trailers are passed on without being recorded.
    if (!frame.is_data()) return polled;
    QEL_TRACE(BODY_TARGET, "received data: " + std::to_string(frame.data_ref().size()));
    m_throughput.record_bytes(now, frame.data_ref().size());
    // Marks completion as soon as the inner body reports its end, so the watch stops judging
    // before the final empty poll arrives.
    if (m_inner.is_end_stream()) {
        QEL_TRACE(BODY_TARGET,
                  "stream reported end of stream before Poll::Ready(None) reached; marking stream complete");
        m_throughput.mark_stream_complete();
    }
    return polled;
}

// The body only records. Judging is done by UploadThroughputWatch, which summarises the
// UploadThroughput it was given.
b::SdkBody UploadRecordingBody::wrap(b::SdkBody body, SharedTimeSource time_source, UploadThroughput throughput) {
    return std::move(body).map_preserve_contents(
        [time_source = std::move(time_source), throughput = std::move(throughput)](b::SdkBody inner) {
            return b::SdkBody::from_frame_body(
                std::make_unique<UploadRecordingBody>(std::move(inner), time_source, throughput));
        });
}

// ---- the upload watch ---------------------------------------------------------------------------

UploadThroughputWatch::UploadThroughputWatch(Task<CallResult> call, std::optional<SharedTimeSource> time_source,
                                             std::optional<SharedAsyncSleep> sleep,
                                             std::optional<UploadThroughput> throughput,
                                             std::optional<MinimumThroughputBodyOptions> options)
    : m_call(std::move(call)) {
    // With any of the four missing, m_checking stays empty, and watch just awaits the call.
    if (!time_source || !sleep || !throughput || !options) return;
    QEL_DEBUG(WATCH_TARGET, "applying minimum upload throughput check future", tracing::debug("options", *options));
    // Checks run once per log bin, since the interval equals the logs' resolution.
    const Duration interval = throughput->resolution();
    m_checking.emplace(
        Checking{std::move(*time_source), std::move(*sleep), std::move(*throughput), std::move(*options), interval});
}

// The closure returns true only after filling stalled, so the result holds the timeout error once
// the loop has ended.
Task<std::optional<ConnectorError>> UploadThroughputWatch::check_until_stalled(Checking checking) {
    const Executor executor = co_await asio::this_coro::executor;
    // The first check falls one interval after the loop starts.
    PollSleep check_timer(executor, checking.sleep, checking.check_interval);
    std::optional<PollSleep> grace;
    std::optional<Throughput> remembered;
    std::optional<ConnectorError> stalled;
    auto checking_loop = qel_wrenfold_runtime_api::http::poll_until_ready([&](b::Context& cx) {
        // The new timer has no waker until it is polled; the self-wake brings the next poll that
        // registers one.
        if (check_timer.poll(cx.waker())) {
            check_timer = PollSleep(executor, checking.sleep, checking.check_interval);
            cx.waker().wake();
        } else if (!grace) {
            return false;  // between checks, unless a grace period runs: then every wake judges
        }
        const SystemTime now = checking.time_source.now();
        const auto [below, actual] = check_against_minimum(checking.throughput.summarize(now),
                                                           checking.options.minimum_throughput, Direction::Upload);
        // Back above the minimum: both the start of the stretch and the grace period are cleared.
        if (!below) {
            remembered.reset();
            if (grace) {
                QEL_DEBUG(WATCH_TARGET, "upload minimum throughput recovered during grace period");
                grace.reset();
            }
            return false;
        }
        // The error reports the throughput at the start of this stretch below the minimum.
        if (!remembered) remembered = actual;
        if (!grace) {
            QEL_DEBUG(WATCH_TARGET, "upload minimum throughput below configured minimum; starting grace period",
                      tracing::debug("grace_period", checking.options.grace_period));
            grace.emplace(executor, checking.sleep, checking.options.grace_period);
        }
        // While the grace timer runs, every wake re-judges the rate, so a recovery cancels the
        // grace period before it can fire.
        if (!grace->poll(cx.waker())) return false;
        QEL_DEBUG(WATCH_TARGET, "grace period ended; timing out request");
        // Reports the rate remembered at the start of the stretch, not the rate at this check.
        stalled =
            ConnectorError::timeout(BoxError(MinimumThroughputError(checking.options.minimum_throughput, *remembered)));
        return true;
    });
    co_await std::move(checking_loop);
    co_return std::move(stalled);
}

// Returns the call's own result unless the check loop finishes first; in that case it returns the
// check's ConnectorError as the unexpected value.
Task<UploadThroughputWatch::CallResult> UploadThroughputWatch::watch(Task<CallResult> call,
                                                                     std::optional<Checking> checking) {
    // Without checking, the call is awaited directly, and no tasks are spawned.
    if (!checking) co_return co_await std::move(call);
    const Executor executor = co_await asio::this_coro::executor;
    // The race is built before it is awaited (see the async layer's note on co_await temporaries).
    // Whichever side ends first cancels the other, and the group waits until it has unwound.
    auto race = asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, qel_wrenfold_async::future::timeout::detail::capture(std::move(call)),
                                   asio::deferred),
                    asio::co_spawn(executor, check_until_stalled(std::move(*checking)), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    // order lists the operations by completion, with 0 for the call and 1 for the check.
    // call_result is tested first, so a finished call always wins over a check result.
    auto [order, call_error, call_result, check_error, check_result] = co_await std::move(race);
    if (call_result) co_return std::move(*call_result);
    if (check_result) co_return tl::unexpected(std::move(*check_result));
    // Neither side produced a value, so the exception of whichever finished first is rethrown; for
    // example, order[0] == 0 rethrows the call's exception.
    std::rethrow_exception(order[0] == 0 ? call_error : check_error);
}

}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
