#pragma once

// Waiting in tests: for a condition with a deadline, or for a condition to stay false for a while.
// Every test that waits for something another thread or process does goes through these two, so
// none sleeps for a fixed time hoping the other side has finished.

#include <chrono>
#include <thread>

namespace varnhold_test {

using namespace std::chrono_literals;

/** Polls `condition` until it holds or `deadline` passes; true when it held. Generous deadlines are
 *  free (a passing test returns as soon as the condition holds), so keep them long for loaded CI. */
template <class Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds deadline = 20s,
                              std::chrono::milliseconds poll = 2ms) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(condition());
        std::this_thread::sleep_for(poll);
    }
}

/** Checks that `condition` stays false for the whole of `period`; false as soon as it holds. For
 *  showing that something does not happen (a refused request has no effect, a stalled reader stays
 *  stalled), never for waiting until something has happened. */
template <class Condition>
[[nodiscard]] bool stays_false(Condition&& condition, std::chrono::milliseconds period,
                               std::chrono::milliseconds poll = 2ms) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return false;
        std::this_thread::sleep_for(poll);
    }
    return !condition();
}

}  // namespace varnhold_test
