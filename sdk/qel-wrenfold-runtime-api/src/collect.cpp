#include "qel_wrenfold_runtime_api/http/collect.h"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_wrenfold_runtime_api::http {
namespace {

namespace asio = boost::asio;
using qel_wrenfold_types::body::AggregatedBytes;
using qel_wrenfold_types::body::BodyCollector;
using qel_wrenfold_types::body::ByteStreamError;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::Waker;

// A suspended coroutine's completion handler, type-erased; resuming posts it to its own executor.
class Resumption {
public:
    virtual ~Resumption() = default;
    virtual void resume() = 0;
};

template <class Handler>
class ResumptionOf final : public Resumption {
public:
    explicit ResumptionOf(Handler handler) : m_handler(std::move(handler)) {}
    void resume() override { asio::post(std::move(m_handler)); }

private:
    Handler m_handler;
};

// Where a wake-up meets the waiting coroutine. A wake that comes before the wait is remembered, so
// none is lost; a wake during the wait posts the coroutine back to its own executor.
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
        if (waiting) waiting->resume();
    }

    auto wait(std::shared_ptr<WakeSlot> self) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [self](auto handler) {
                auto waiting = std::make_unique<ResumptionOf<decltype(handler)>>(std::move(handler));
                std::unique_lock lock(self->m_mutex);
                if (self->m_woken) {
                    self->m_woken = false;
                    lock.unlock();
                    waiting->resume();
                    return;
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

qel_wrenfold_async::Task<tl::expected<AggregatedBytes, ByteStreamError>> collect_body(qel_wrenfold_types::body::SdkBody& body) {
    auto slot = std::make_shared<WakeSlot>();
    Context cx(Waker([slot] { slot->wake(); }));
    BodyCollector collector(body);
    while (true) {
        auto polled = collector.poll(cx);
        if (!polled) co_return tl::unexpected(std::move(polled.error()));
        if (*polled) co_return std::move(**polled);
        co_await slot->wait(slot);
    }
}

}  // namespace qel_wrenfold_runtime_api::http
