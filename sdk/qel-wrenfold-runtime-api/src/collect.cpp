#include "qel_wrenfold_runtime_api/http/collect.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/rt/parked.h"

namespace qel_wrenfold_runtime_api::http {
namespace {

namespace asio = boost::asio;
using qel_wrenfold_types::body::AggregatedBytes;
using qel_wrenfold_types::body::BodyCollector;
using qel_wrenfold_types::body::ByteStreamError;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::Waker;

// A suspended coroutine's completion handler, type-erased; resuming posts it to its own executor,
// whose run loop cannot end before the post has returned.
class Resumption {
public:
    virtual ~Resumption() = default;
    virtual void resume(boost::system::error_code ec) = 0;
};

template <class Handler>
class ResumptionOf final : public Resumption {
public:
    explicit ResumptionOf(Handler handler) : m_parked(std::move(handler)) {}
    void resume(boost::system::error_code ec) override { m_parked.resume(ec); }

private:
    qel_wrenfold_async::rt::ParkedHandler<Handler> m_parked;
};

// Where a wake-up meets the waiting coroutine. A wake that comes before the wait is remembered, so
// none is lost; a wake during the wait posts the coroutine back to its own executor. Cancelling the
// wait (a time-out racing the collection) resumes it with operation_aborted, which unwinds it.
class WakeSlot final {
public:
    void wake() {
        std::unique_ptr<Resumption> waiting;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting) {
                waiting = std::move(m_waiting);
            } else {
                m_woken = true;
            }
        }
        if (waiting) waiting->resume({});
    }

    void cancel() {
        std::unique_ptr<Resumption> waiting;
        {
            std::lock_guard lock(m_mutex);
            waiting = std::move(m_waiting);
        }
        if (waiting) waiting->resume(asio::error::operation_aborted);
    }

    auto wait(std::shared_ptr<WakeSlot> self) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [self](auto handler) {
                auto cancel_slot = asio::get_associated_cancellation_slot(handler);
                auto waiting = std::make_unique<ResumptionOf<decltype(handler)>>(std::move(handler));
                std::unique_lock lock(self->m_mutex);
                if (self->m_woken) {
                    self->m_woken = false;
                    lock.unlock();
                    waiting->resume({});
                    return;
                }
                if (cancel_slot.is_connected()) {
                    // Holds only the slot; a cancellation after the wake finds nothing to resume.
                    cancel_slot.assign([self](asio::cancellation_type) { self->cancel(); });
                }
                self->m_waiting = std::move(waiting);
            },
            asio::use_awaitable);
    }

private:
    std::mutex m_mutex;
    bool m_woken = false;
    std::unique_ptr<Resumption> m_waiting;
};

}  // namespace

qel_wrenfold_async::Task<void> poll_until_ready(std::function<bool(Context&)> poll) {
    auto slot = std::make_shared<WakeSlot>();
    Context cx(Waker([slot] { slot->wake(); }));
    while (!poll(cx)) co_await slot->wait(slot);
}

qel_wrenfold_async::Task<tl::expected<AggregatedBytes, ByteStreamError>> collect_body(
    qel_wrenfold_types::body::SdkBody& body) {
    BodyCollector collector(body);
    std::optional<tl::expected<AggregatedBytes, ByteStreamError>> result;
    auto collecting = poll_until_ready([&](Context& cx) {
        auto polled = collector.poll(cx);
        if (!polled) {
            result.emplace(tl::unexpected(std::move(polled.error())));
        } else if (*polled) {
            result.emplace(std::move(**polled));
        }
        return result.has_value();
    });
    co_await std::move(collecting);
    co_return std::move(*result);
}

}  // namespace qel_wrenfold_runtime_api::http
