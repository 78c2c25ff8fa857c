#pragma once

// The one suspension point under every primitive of this package: a coroutine parks a `Waiter` with
// an owner (a semaphore, the manual clock) and is resumed when the owner grants it or when its own
// cancellation slot fires. Grant and cancellation meet under the owner's lock, so exactly one of them
// wins: a granted waiter ignores a late cancellation (its coroutine then holds what it was granted,
// and its guard gives it back), and a cancelled waiter is out of the queue before anyone can grant it.

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "qel_wrenfold_async/rt/parked.h"
#include "qel_wrenfold_async/task.h"

namespace qel_wrenfold_async::detail {

namespace asio = boost::asio;

class Waiter {
public:
    virtual ~Waiter() = default;
    /** Resumes the waiting coroutine on its own executor; called at most once, outside any lock. */
    virtual void complete(boost::system::error_code ec) noexcept = 0;

    // Owner-specific bookkeeping, guarded by the owner's lock.
    std::uint64_t seq = 0;
    std::uint64_t amount = 0;
};

class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    /** Drops the waiter if it is still queued and completes it with operation_aborted. */
    virtual void cancel(const std::shared_ptr<Waiter>& waiter) noexcept = 0;
};

template <class Handler>
class WaiterImpl final : public Waiter {
public:
    explicit WaiterImpl(Handler handler) : m_parked(std::move(handler)) {}

    void complete(boost::system::error_code ec) noexcept override { m_parked.resume(ec); }

private:
    rt::ParkedHandler<Handler> m_parked;
};

// Installed in the waiting coroutine's cancellation slot. Weak references: the slot may outlive
// both the waiter (already granted) and the owner.
class CancelHandler {
public:
    CancelHandler(std::weak_ptr<WaitOwner> owner, std::weak_ptr<Waiter> waiter)
        : m_owner(std::move(owner)), m_waiter(std::move(waiter)) {}

    void operator()(asio::cancellation_type type) {
        // Terminal, partial and total cancellation are all honoured: a queued waiter has done nothing yet.
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        auto owner = m_owner.lock();
        auto waiter = m_waiter.lock();
        if (owner && waiter) owner->cancel(waiter);
    }

private:
    std::weak_ptr<WaitOwner> m_owner;
    std::weak_ptr<Waiter> m_waiter;
};

/**
 * Suspends the calling coroutine until the owner grants the waiter. `enqueue(std::shared_ptr<Waiter>)`
 * runs once the coroutine is suspended and either queues the waiter or completes it right away.
 * Throws system_error(operation_aborted) when cancelled before the grant.
 */
template <class Enqueue>
auto wait_for_grant(std::shared_ptr<WaitOwner> owner, Enqueue enqueue) {
    return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(boost::system::error_code)>(
        [owner = std::move(owner), enqueue = std::move(enqueue)](auto handler) mutable {
            using H = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<WaiterImpl<H>>(std::move(handler));
            if (slot.is_connected()) {
                slot.template emplace<CancelHandler>(std::weak_ptr<WaitOwner>(owner), std::weak_ptr<Waiter>(waiter));
            }
            enqueue(std::shared_ptr<Waiter>(std::move(waiter)));
        },
        asio::use_awaitable_t<Executor>{});
}

}  // namespace qel_wrenfold_async::detail
