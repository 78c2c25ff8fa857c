#pragma once

// Throughput logs: a window cut into ten equal bins, in which every poll of a guarded body leaves
// a mark (bytes moved, pending, or nothing because nobody polled). A summary of the window says
// whether bytes still flow at a minimum rate, and tells a stalled peer from a local side that
// stopped moving data. The logs never read a clock: every caller passes the current time.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::SystemTime;

/** An amount of data moved over a span of time. */
struct Throughput {
    std::uint64_t bytes_read = 0;
    Duration per_time_elapsed = Duration::zero();

    static Throughput of(std::uint64_t bytes, Duration over) noexcept { return Throughput{bytes, over}; }
    /** Bytes per second; 0 over no time at all. */
    double bytes_per_second() const noexcept;
    friend bool operator==(const Throughput&, const Throughput&) = default;

    /** The rate to at most three decimals and " B/s": "1 B/s", "2.5 B/s", "0.333 B/s". */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Throughput")
            .field("bytes_read", bytes_read)
            .field("per_time_elapsed", per_time_elapsed)
            .finish();
    }
};

/** What happened in one bin. */
enum class BinActivity : std::uint8_t { Empty = 0, NoPolling = 1, Pending = 2, TransferredBytes = 3 };

struct Bin {
    BinActivity label = BinActivity::Empty;
    std::uint64_t bytes = 0;
    friend bool operator==(const Bin&, const Bin&) = default;
};

/** The ten bins of a window, oldest first; no allocation after creation. */
class LogBuffer final {
public:
    static constexpr std::size_t BIN_COUNT = 10;

    void push(Bin bin) noexcept;
    std::size_t length() const noexcept { return m_length; }
    const std::array<Bin, BIN_COUNT>& entries() const noexcept { return m_entries; }
    /** The newest bin in use; the caller has checked that one is. */
    Bin& newest() noexcept { return m_entries[m_length - 1]; }
    /** Makes entry 0 the only bin in use. */
    void start_with(Bin bin) noexcept;
    /** Every unmarked bin in use becomes a bin nobody polled. */
    void mark_gaps_unpolled() noexcept;

private:
    std::array<Bin, BIN_COUNT> m_entries{};
    std::size_t m_length = 0;
};

/** The verdict on a window. */
class ThroughputSummary final {
public:
    enum class Kind : std::uint8_t { NotEnoughData, MostlyUnpolled, MostlyPending, Measured, StreamComplete };

    static ThroughputSummary not_enough_data() noexcept { return ThroughputSummary(Kind::NotEnoughData, {}); }
    static ThroughputSummary mostly_unpolled() noexcept { return ThroughputSummary(Kind::MostlyUnpolled, {}); }
    static ThroughputSummary mostly_pending() noexcept { return ThroughputSummary(Kind::MostlyPending, {}); }
    static ThroughputSummary measured(Throughput t) noexcept { return ThroughputSummary(Kind::Measured, t); }
    static ThroughputSummary stream_complete() noexcept { return ThroughputSummary(Kind::StreamComplete, {}); }

    Kind kind() const noexcept { return m_kind; }
    /** The measured throughput (0 bytes over no time for the other kinds). */
    const Throughput& throughput() const noexcept { return m_throughput; }
    friend bool operator==(const ThroughputSummary&, const ThroughputSummary&) = default;
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    ThroughputSummary(Kind kind, Throughput t) noexcept : m_kind(kind), m_throughput(t) {}
    Kind m_kind;
    Throughput m_throughput;
};

/** One measured transfer. */
class ThroughputLogs final {
public:
    /** A window of `time_window` (never zero) cut into ten bins, starting at `now`. */
    ThroughputLogs(Duration time_window, SystemTime now);

    /** Opens bins until the newest one ends after `now`. */
    void advance_to(SystemTime now);
    /** The body was polled and had nothing ready. */
    void record_pending(SystemTime now);
    /** The body moved `bytes` (a zero-length chunk still counts as a transfer). */
    void record_bytes(SystemTime now, std::uint64_t bytes);
    /** True when this call completed the stream. */
    bool mark_stream_complete() noexcept;
    ThroughputSummary summarize(SystemTime now);
    Duration resolution() const noexcept { return m_resolution; }
    const LogBuffer& buffer() const noexcept { return m_buffer; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    Duration m_resolution;
    SystemTime m_current_tail;
    LogBuffer m_buffer;
    bool m_stream_complete = false;
};

/** The direction of a transfer: the two verdicts in which nothing moved read differently. */
enum class Direction : std::uint8_t { Upload, Download };

/** Whether `summary` is below `minimum`, and the throughput that was compared (0 B over 1 s if none). */
std::pair<bool, Throughput> check_against_minimum(const ThroughputSummary& summary, const Throughput& minimum,
                                                  Direction direction);

/**
 * The upload's logs, shared by the request body that records into them and the watch that judges
 * them. Each operation holds the lock only for itself.
 */
class UploadThroughput final {
public:
    UploadThroughput(Duration time_window, SystemTime now) : m_shared(std::make_shared<Shared>(time_window, now)) {}

    void record_pending(SystemTime now) const;
    void record_bytes(SystemTime now, std::uint64_t bytes) const;
    bool mark_stream_complete() const;
    ThroughputSummary summarize(SystemTime now) const;
    Duration resolution() const;
    bool same_logs(const UploadThroughput& other) const noexcept { return m_shared == other.m_shared; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    struct Shared {
        Shared(Duration window, SystemTime now) : logs(window, now) {}
        mutable std::mutex mutex;
        ThroughputLogs logs;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
