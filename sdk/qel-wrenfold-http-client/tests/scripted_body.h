#pragma once

// A request body for tests that answers its polls from a script and states a fixed length, whatever
// it yields. A pending poll either wakes its waker at once or leaves it for the test to fire.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_http_client::test {

/** The polls still to answer and what the body has seen; shared between the body and the test. */
struct BodyScript {
    std::mutex mutex;
    std::deque<qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame>> polls;
    /** Wake a pending poll's waker at once; otherwise keep it for `wake()`. */
    bool wake_at_once = true;
    qel_wrenfold_types::body::Waker kept;
    bool waiting = false;  // a pending poll's waker is kept
    bool ended = false;    // the end was polled

    /** Fires the kept waker (outside the lock: it may resume the poller). */
    void wake() {
        qel_wrenfold_types::body::Waker waker;
        {
            std::lock_guard lock(mutex);
            waker = std::exchange(kept, {});
            waiting = false;
        }
        waker.wake();
    }
};

class ScriptedBody final : public qel_wrenfold_types::body::FrameBody {
public:
    ScriptedBody(std::shared_ptr<BodyScript> script, std::optional<std::uint64_t> stated)
        : m_script(std::move(script)), m_stated(stated) {}
    qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
        qel_wrenfold_types::body::Context& cx) override {
        std::unique_lock lock(m_script->mutex);
        if (m_script->polls.empty()) {
            m_script->ended = true;
            return qel_wrenfold_types::body::End{};
        }
        auto next = std::move(m_script->polls.front());
        m_script->polls.pop_front();
        if (qel_wrenfold_types::body::is_pending(next)) {
            if (m_script->wake_at_once) {
                lock.unlock();
                cx.waker().wake();
            } else {
                m_script->kept = cx.waker();
                m_script->waiting = true;
            }
        }
        return next;
    }
    bool is_end_stream() const override { return false; }
    qel_wrenfold_types::body::SizeHint size_hint() const override {
        return m_stated ? qel_wrenfold_types::body::SizeHint::exact(*m_stated) : qel_wrenfold_types::body::SizeHint{};
    }

private:
    std::shared_ptr<BodyScript> m_script;
    std::optional<std::uint64_t> m_stated;
};

}  // namespace qel_wrenfold_http_client::test
