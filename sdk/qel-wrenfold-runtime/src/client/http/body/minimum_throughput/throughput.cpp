/*
 * Keeps a sliding record of transfer activity and judges it against a minimum rate. ThroughputLogs
 * divides time into bins of one tenth of its window and holds them in a fixed LogBuffer. Each
 * record call first opens bins up to the current time, then labels the newest one, and bins left
 * untouched are later marked as unpolled. summarize reduces the bins to a ThroughputSummary, and
 * check_against_minimum turns that into a verdict whose stall rules depend on the direction.
 * UploadThroughput puts the logs behind a mutex, so that a recording body and a checking loop can
 * share them.
 */
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput/throughput.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {
namespace {

using qel_wrenfold_types::fatal::fatal;

constexpr std::string_view UPLOAD_TARGET = "qel_wrenfold_runtime::client::http::body::minimum_throughput";
constexpr std::string_view DOWNLOAD_TARGET = "qel_wrenfold_runtime::client::http::body::minimum_throughput::throughput";

// Half of the window: the share of bins that makes a window mostly unpolled or mostly pending.
constexpr std::size_t MAJORITY = LogBuffer::BIN_COUNT / 2;

// The rate reported when there is no measurement: 0 B/s, so any positive minimum is above it.
const Throughput NOTHING_OVER_ONE_SECOND{0, std::chrono::seconds(1)};

std::string_view target_of(Direction direction) {
    return direction == Direction::Upload ? UPLOAD_TARGET : DOWNLOAD_TARGET;
}

}  // namespace

// A zero duration yields 0 B/s rather than a division by zero.
double Throughput::bytes_per_second() const noexcept {
    if (per_time_elapsed == Duration::zero()) return 0.0;
    const double seconds = std::chrono::duration<double>(per_time_elapsed).count();
    return static_cast<double>(bytes_read) / seconds;
}

fmt::FmtResult Throughput::display(fmt::Formatter& f) const {
    // std::round rounds halves away from zero, as the three-decimal rendering asks.
    const double rate = std::round(bytes_per_second() * 1000.0) / 1000.0;
    char text[64];
    // Uses the shortest form that reads back exactly, so 2.0 prints as "2" and 0.5 as "0.5".
    const auto [end, ec] = std::to_chars(text, text + sizeof text, rate);
    if (ec != std::errc()) return f.write_str("? B/s");
    QEL_FMT_TRY(f.write_str(std::string_view(text, static_cast<std::size_t>(end - text))));
    return f.write_str(" B/s");
}

// Fills the array until it is full; after that each push shifts every bin left, dropping the
// oldest.
void LogBuffer::push(Bin bin) noexcept {
    if (m_length < BIN_COUNT) {
        m_entries[m_length++] = bin;
        return;
    }
    for (std::size_t i = 1; i < BIN_COUNT; ++i) m_entries[i - 1] = m_entries[i];
    m_entries[BIN_COUNT - 1] = bin;
}

// Discards whatever was held, leaving just this one bin.
void LogBuffer::start_with(Bin bin) noexcept {
    m_entries[0] = bin;
    m_length = 1;
}

// An Empty bin is one that time passed through without any record call, so it is relabelled as a
// span with no polling.
void LogBuffer::mark_gaps_unpolled() noexcept {
    for (std::size_t i = 0; i < m_length; ++i) {
        if (m_entries[i].label == BinActivity::Empty) m_entries[i] = Bin{BinActivity::NoPolling, 0};
    }
}

fmt::FmtResult ThroughputSummary::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::NotEnoughData: return f.write_str("NotEnoughData");
    case Kind::MostlyUnpolled: return f.write_str("MostlyUnpolled");
    case Kind::MostlyPending: return f.write_str("MostlyPending");
    case Kind::Measured: return f.debug_tuple("Measured").field(m_throughput).finish();
    case Kind::StreamComplete: return f.write_str("StreamComplete");
    }
    return {};
}

// A zero window is fatal. The resolution is a tenth of the window, so a 1 s window gives 100 ms
// bins, and the first bin opens at the first advance to a time at or after now.
ThroughputLogs::ThroughputLogs(Duration time_window, SystemTime now) : m_current_tail(now) {
    if (time_window == Duration::zero()) fatal("assertion failed: !time_window.is_zero()");
    m_resolution = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(std::chrono::duration<double>(time_window).count() / 10.0));
}

// Opens one bin for each resolution step until the tail passes now. For example, with tail 0, 100
// ms bins and now 250 ms, three bins are pushed and the tail ends at 300 ms. If time goes
// backwards, nothing is pushed, and the event lands in the newest bin.
void ThroughputLogs::advance_to(SystemTime now) {
    while (m_current_tail <= now) {
        m_current_tail += std::chrono::duration_cast<SystemTime::duration>(m_resolution);
        m_buffer.push(Bin{});
    }
}

// A pending poll relabels an Empty or NoPolling newest bin as Pending.
void ThroughputLogs::record_pending(SystemTime now) {
    advance_to(now);
    if (m_buffer.length() == 0) {
        m_buffer.start_with(Bin{BinActivity::Pending, 0});
    } else if (Bin& newest = m_buffer.newest(); newest.label != BinActivity::TransferredBytes) {
        // A bin that moved bytes stays a transfer bin.
        newest.label = BinActivity::Pending;
    }
    m_buffer.mark_gaps_unpolled();
}

// Bytes accumulate in the newest bin, which from then on is a transfer bin.
void ThroughputLogs::record_bytes(SystemTime now, std::uint64_t bytes) {
    advance_to(now);
    if (m_buffer.length() == 0) {
        m_buffer.start_with(Bin{BinActivity::TransferredBytes, bytes});
    } else {
        Bin& newest = m_buffer.newest();
        newest.label = BinActivity::TransferredBytes;
        newest.bytes += bytes;
    }
    m_buffer.mark_gaps_unpolled();
}

// Returns true only on the first call.
bool ThroughputLogs::mark_stream_complete() noexcept { return !std::exchange(m_stream_complete, true); }

// A completed stream short-circuits before any bins are advanced.
ThroughputSummary ThroughputLogs::summarize(SystemTime now) {
    if (m_stream_complete) return ThroughputSummary::stream_complete();
    advance_to(now);
    m_buffer.mark_gaps_unpolled();

    std::size_t empty = 0, unpolled = 0, pending = 0, transferred = 0;
    std::uint64_t total = 0;
    for (const Bin& bin : m_buffer.entries()) {
        switch (bin.label) {
        case BinActivity::Empty: ++empty; break;
        case BinActivity::NoPolling: ++unpolled; break;
        case BinActivity::Pending: ++pending; break;
        case BinActivity::TransferredBytes: ++transferred; break;
        }
    }
    // An unmarked bin after gap marking: fewer than ten bins were opened since the logs began.
    if (empty > 0) return ThroughputSummary::not_enough_data();
    for (std::size_t i = 0; i < m_buffer.length(); ++i) total += m_buffer.entries()[i].bytes;
    // The rate is always taken over the whole window, not just the time since the first byte. For
    // example, 50000 bytes over ten 100 ms bins gives 50000 B/s.
    const Duration elapsed = m_resolution * static_cast<Duration::rep>(LogBuffer::BIN_COUNT);
    // One transfer bin is enough for a measurement; the other bins dilute its rate.
    if (transferred > 0) return ThroughputSummary::measured(Throughput{total, elapsed});
    // Unpolled is tested before pending, so a five-and-five split reports MostlyUnpolled.
    if (unpolled >= MAJORITY) return ThroughputSummary::mostly_unpolled();
    if (pending >= MAJORITY) return ThroughputSummary::mostly_pending();
    return ThroughputSummary::not_enough_data();
}

fmt::FmtResult ThroughputLogs::render(fmt::Formatter& f) const {
    return f.debug_struct("ThroughputLogs")
        .field("resolution", m_resolution)
        .field("current_tail", m_current_tail)
        .field_with(
            "buffer",
            [&](fmt::Formatter& g) {
                auto list = g.debug_list();
                for (std::size_t i = 0; i < m_buffer.length(); ++i) {
                    const Bin& bin = m_buffer.entries()[i];
                    list.entry(fmt::debug_string(static_cast<int>(bin.label)) + ":" + fmt::debug_string(bin.bytes));
                }
                return list.finish();
            })
        .field("stream_complete", m_stream_complete)
        .finish();
}

// Returns whether the rate is below the minimum, together with the rate to report.
std::pair<bool, Throughput> check_against_minimum(const ThroughputSummary& summary, const Throughput& minimum,
                                                  Direction direction) {
    const std::string_view target = target_of(direction);
    Throughput actual = NOTHING_OVER_ONE_SECOND;
    switch (summary.kind()) {
    case ThroughputSummary::Kind::NotEnoughData:
        QEL_TRACE(target, "not enough data to decide if minimum throughput has been violated");
        return {false, NOTHING_OVER_ONE_SECOND};
    case ThroughputSummary::Kind::StreamComplete: return {false, NOTHING_OVER_ONE_SECOND};
    case ThroughputSummary::Kind::MostlyPending:
        // An upload's own source had nothing ready: the local side stalled, not the peer.
        if (direction == Direction::Upload) {
            QEL_DEBUG(target, "the user has stalled; this will not become a minimum throughput violation");
            return {false, NOTHING_OVER_ONE_SECOND};
        }
        // A download that is mostly pending falls through with 0 B/s, so it counts as below any
        // positive minimum.
        break;
    case ThroughputSummary::Kind::MostlyUnpolled:
        // Nobody read the download: the local side stalled, not the peer.
        if (direction == Direction::Download) {
            QEL_DEBUG(target, "the user has stalled; this will not become a minimum throughput violation");
            return {false, NOTHING_OVER_ONE_SECOND};
        }
        // An upload that is mostly unpolled falls through with 0 B/s, so it counts as below any
        // positive minimum.
        break;
    case ThroughputSummary::Kind::Measured: actual = summary.throughput(); break;
    }
    // The comparison is strict: a rate equal to the minimum is not below it, and a minimum of 0 is
    // never violated.
    if (minimum.bytes_per_second() > actual.bytes_per_second()) {
        QEL_DEBUG(target, "current throughput: " + fmt::display_string(actual) +
                              " is below minimum: " + fmt::display_string(minimum));
        return {true, actual};
    }
    return {false, actual};
}

// Each of these methods locks the shared mutex, because the recording body and the checking loop
// can run on separate tasks.
void UploadThroughput::record_pending(SystemTime now) const {
    std::lock_guard lock(m_shared->mutex);
    m_shared->logs.record_pending(now);
}

void UploadThroughput::record_bytes(SystemTime now, std::uint64_t bytes) const {
    std::lock_guard lock(m_shared->mutex);
    m_shared->logs.record_bytes(now, bytes);
}

bool UploadThroughput::mark_stream_complete() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->logs.mark_stream_complete();
}

ThroughputSummary UploadThroughput::summarize(SystemTime now) const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->logs.summarize(now);
}

Duration UploadThroughput::resolution() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->logs.resolution();
}

fmt::FmtResult UploadThroughput::render(fmt::Formatter& f) const {
    std::lock_guard lock(m_shared->mutex);
    return f.debug_struct("UploadThroughput").field("logs", m_shared->logs).finish();
}

}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
