// Throughput logs on given instants: the verdicts on a one-second window at the thresholds where
// they change, the decision against a minimum in both directions, and the rate's text.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qel_wrenfold_runtime/client/http/body/minimum_throughput/throughput.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {
namespace {

using namespace std::chrono_literals;

// START is the fixed origin of every log and summary in this file; each Mark and each summary
// instant is an offset from it, so only the differences matter.
const SystemTime START = SystemTime(std::chrono::seconds(1767225600));

// One scripted event for summary_after: kind chooses which ThroughputLogs call is made, at is the
// offset from START, and bytes is read only for Bytes marks.
struct Mark {
    enum class Kind { Pending, Bytes, Complete } kind;
    std::chrono::milliseconds at;
    std::uint64_t bytes = 0;
};

Mark pending(std::chrono::milliseconds at) { return {Mark::Kind::Pending, at}; }
Mark bytes(std::chrono::milliseconds at, std::uint64_t n) { return {Mark::Kind::Bytes, at, n}; }
// The 0ms offset is never read, because mark_stream_complete takes no instant; only the mark's
// position in the vector matters.
Mark complete() { return {Mark::Kind::Complete, 0ms}; }

// One Pending mark every 50 ms from 0 up to but not including span; for 1000ms that is 20 marks at
// 0, 50, …, 950ms, two in each 100 ms bin.
std::vector<Mark> pending_every_50ms_for(std::chrono::milliseconds span) {
    std::vector<Mark> marks;
    for (auto t = 0ms; t < span; t += 50ms) marks.push_back(pending(t));
    return marks;
}

// Replays the marks in vector order on a fresh one-second log, then summarizes at START + at. The
// order matters: "a clock going back" relies on the 200ms mark arriving after the 500ms one.
ThroughputSummary summary_after(const std::vector<Mark>& marks, std::chrono::milliseconds at) {
    ThroughputLogs logs(1s, START);
    for (const Mark& m : marks) {
        switch (m.kind) {
        case Mark::Kind::Pending: logs.record_pending(START + m.at); break;
        case Mark::Kind::Bytes: logs.record_bytes(START + m.at, m.bytes); break;
        case Mark::Kind::Complete: logs.mark_stream_complete(); break;
        }
    }
    return logs.summarize(START + at);
}

// Each case sits at a point where the verdict changes. Below the tenth 100 ms bin, which opens at
// 900ms (899ms against 900ms), there is not_enough_data even with transfers. Five pending bins of
// ten give mostly_unpolled and six give mostly_pending. Once ten bins exist, any bin with bytes,
// even a zero-length chunk, gives measured: the window's bytes over 1s, so 5 + 7 is 12 B/s. Bytes
// at 0ms have left the window by 1050ms, but bytes at 50ms still count at 999ms. Completion
// overrides every other verdict.
TEST(ThroughputLogs, SummariesOfOneSecondWindows) {
    const struct {
        const char* name;
        std::vector<Mark> marks;
        std::chrono::milliseconds at;
        ThroughputSummary expected;
    } cases[] = {
        {"fresh, at creation", {}, 0ms, ThroughputSummary::not_enough_data()},
        {"fresh, just before the tenth bin opens", {}, 899ms, ThroughputSummary::not_enough_data()},
        {"transfers but only nine bins",
         {bytes(0ms, 50), bytes(800ms, 50)},
         899ms,
         ThroughputSummary::not_enough_data()},
        {"nothing recorded, the tenth bin open", {}, 900ms, ThroughputSummary::mostly_unpolled()},
        {"nothing recorded for a second", {}, 1000ms, ThroughputSummary::mostly_unpolled()},
        {"pending every 50 ms for a second", pending_every_50ms_for(1000ms), 1000ms,
         ThroughputSummary::mostly_pending()},
        {"100 bytes in the newest bin only",
         {bytes(950ms, 100)},
         950ms,
         ThroughputSummary::measured(Throughput::of(100, 1s))},
        {"one transfer bin among pending ones",
         {pending(0ms), pending(300ms), bytes(500ms, 7), pending(900ms)},
         950ms,
         ThroughputSummary::measured(Throughput::of(7, 1s))},
        {"five pending then five unpolled bins",
         {pending(0ms), pending(100ms), pending(200ms), pending(300ms), pending(400ms)},
         950ms,
         ThroughputSummary::mostly_unpolled()},
        {"six pending, four unpolled",
         {pending(0ms), pending(100ms), pending(200ms), pending(300ms), pending(400ms), pending(500ms)},
         950ms,
         ThroughputSummary::mostly_pending()},
        {"pending after bytes keeps the transfer bin",
         {bytes(950ms, 10), pending(960ms)},
         990ms,
         ThroughputSummary::measured(Throughput::of(10, 1s))},
        {"two transfers in one bin add up",
         {bytes(940ms, 5), bytes(950ms, 7)},
         990ms,
         ThroughputSummary::measured(Throughput::of(12, 1s))},
        {"a zero-length chunk is a transfer",
         {bytes(950ms, 0)},
         950ms,
         ThroughputSummary::measured(Throughput::of(0, 1s))},
        {"a clock going back opens no bin",
         {bytes(500ms, 3), bytes(200ms, 4)},
         950ms,
         ThroughputSummary::measured(Throughput::of(7, 1s))},
        {"the last transfer leaves the window",
         {bytes(0ms, 100), pending(1050ms)},
         1050ms,
         ThroughputSummary::mostly_unpolled()},
        {"bytes still in the window just under a second later",
         {bytes(50ms, 100)},
         999ms,
         ThroughputSummary::measured(Throughput::of(100, 1s))},
        {"complete, without any data", {complete()}, 2000ms, ThroughputSummary::stream_complete()},
        {"complete after transfers", {bytes(100ms, 3), complete()}, 50ms, ThroughputSummary::stream_complete()},
    };
    // Every case gets its own fresh log through summary_after, and the streamed name identifies
    // the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(summary_after(c.marks, c.at), c.expected) << c.name;
    }
}

// The resolution is a tenth of the window: 1s gives 100ms. Thirty one-byte records at 100 ms steps
// would fill thirty bins, but the buffer holds BIN_COUNT. The summary at 2950ms therefore sums
// only the newest ten: 10 bytes over 1s.
TEST(ThroughputLogs, ResolutionIsATenthAndBinsStayWithinTen) {
    ThroughputLogs logs(1s, START);
    EXPECT_EQ(logs.resolution(), 100ms);
    for (auto t = 0ms; t < 3000ms; t += 100ms) logs.record_bytes(START + t, 1);
    EXPECT_EQ(logs.buffer().length(), LogBuffer::BIN_COUNT);
    EXPECT_EQ(logs.summarize(START + 2950ms), ThroughputSummary::measured(Throughput::of(10, 1s)));
}

// mark_stream_complete returns true only on the call that first marks the stream complete; a
// repeat returns false.
TEST(ThroughputLogs, CompletingReportsOnlyTheFirstTime) {
    ThroughputLogs logs(1s, START);
    EXPECT_TRUE(logs.mark_stream_complete());
    EXPECT_FALSE(logs.mark_stream_complete());
}

// The minimum is 1 B/s. The direction decides which stall counts: mostly_pending is below the
// minimum for a download but not for an upload, and mostly_unpolled is below it for an upload but
// not for a download. not_enough_data and stream_complete are never below it. A measured rate
// fails only when strictly less: exactly 1 B/s passes, while 9 bytes over 10s (0.9 B/s) and 0 B/s
// fail. The reported actual is the measured rate, or 0 B/s for each other summary.
TEST(ThroughputLogs, DecisionAgainstTheMinimumByDirection) {
    const Throughput minimum = Throughput::of(1, 1s);
    const Throughput none = Throughput::of(0, 1s);
    const struct {
        const char* name;
        ThroughputSummary summary;
        Direction direction;
        bool below;
        Throughput actual;
    } cases[] = {
        {"not enough data, upload", ThroughputSummary::not_enough_data(), Direction::Upload, false, none},
        {"not enough data, download", ThroughputSummary::not_enough_data(), Direction::Download, false, none},
        {"complete, upload", ThroughputSummary::stream_complete(), Direction::Upload, false, none},
        {"complete, download", ThroughputSummary::stream_complete(), Direction::Download, false, none},
        {"pending upload: the source stalled", ThroughputSummary::mostly_pending(), Direction::Upload, false, none},
        {"pending download: the peer stalled", ThroughputSummary::mostly_pending(), Direction::Download, true, none},
        {"unpolled upload: the transport stalled", ThroughputSummary::mostly_unpolled(), Direction::Upload, true, none},
        {"unpolled download: the reader stalled", ThroughputSummary::mostly_unpolled(), Direction::Download, false,
         none},
        {"measured exactly the minimum", ThroughputSummary::measured(Throughput::of(1, 1s)), Direction::Download, false,
         Throughput::of(1, 1s)},
        {"measured zero bytes", ThroughputSummary::measured(Throughput::of(0, 1s)), Direction::Upload, true,
         Throughput::of(0, 1s)},
        {"measured just under the minimum", ThroughputSummary::measured(Throughput::of(9, 10s)), Direction::Upload,
         true, Throughput::of(9, 10s)},
        {"measured above the minimum", ThroughputSummary::measured(Throughput::of(100, 1s)), Direction::Upload, false,
         Throughput::of(100, 1s)},
    };
    for (const auto& c : cases) {
        // check_against_minimum yields two values, unpacked by a structured binding into the
        // verdict and the observed rate.
        const auto [below, actual] = check_against_minimum(c.summary, minimum, c.direction);
        EXPECT_EQ(below, c.below) << c.name;
        EXPECT_EQ(actual, c.actual) << c.name;
    }
}

// Text is bytes divided by seconds, with at most three decimals and no trailing zeros. For
// example, 1/3 gives 0.333, 2/3 rounds to 0.667 and 5/2 gives 2.5. A zero duration prints 0 B/s,
// and 2000ms counts the same as 2s.
TEST(Throughput, RateText) {
    const struct {
        Throughput throughput;
        std::string text;
    } cases[] = {
        {Throughput::of(1, 1s), "1 B/s"},     {Throughput::of(5, 2s), "2.5 B/s"},
        {Throughput::of(1, 3s), "0.333 B/s"}, {Throughput::of(2, 3s), "0.667 B/s"},
        {Throughput::of(100, 1s), "100 B/s"}, {Throughput::of(0, 1s), "0 B/s"},
        {Throughput::of(7, 0s), "0 B/s"},     {Throughput::of(1, 2000ms), "0.5 B/s"},
    };
    for (const auto& c : cases) {
        // The value's debug form is attached to the failure so that a wrong row shows which
        // throughput produced the text.
        EXPECT_EQ(fmt::display_string(c.throughput), c.text) << fmt::debug_string(c.throughput);
    }
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
