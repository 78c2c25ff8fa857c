/*
 * Test helpers that drive an adapter on a test event loop and turn its results into plain values
 * for assertions. start_call and start_fetch spawn a coroutine on loop.io and hand back a
 * std::future. call and fetch block on that future, so the loop must be run by another thread. get
 * builds a request with an empty body, and get_capturing adds a connection-capture slot from which
 * start_fetch reads the local port. drain polls a body by hand with a waker-driven Poller until it
 * ends, fails or runs out of time.
 */
#include "adapter_calls.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_runtime_api/http/collect.h"

namespace qel_wrenfold_http_client::test {

using namespace std::chrono_literals;
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;

// The lambda takes its inputs as parameters, not captures, so the coroutine frame owns the request
// and header name; the adapter is held by reference and must outlive the future.
std::future<Called> start_call(Loop& loop, const adapter::Adapter& adapter, HttpRequest req, std::string header) {
    auto task = [](const adapter::Adapter& a, HttpRequest r, std::string name) -> qel_wrenfold_async::Task<Called> {
        Called out;
        auto future = a.call(std::move(r));
        auto result = co_await future.get();
        // On failure only the error kind, its other-kind value and the whole chain's text are
        // recorded; status, header and body keep their defaults.
        if (!result) {
            out.kind = result.error().kind();
            out.other = result.error().as_other();
            out.error = qel_wrenfold_types::error::ErrorChainDisplay(result.error()).to_string();
            co_return out;
        }
        out.status = result->status().as_u16();
        // A missing header leaves header unset rather than empty, and the body is taken without
        // being read.
        if (auto value = result->headers().get(name)) out.header = std::string(*value);
        out.body = result->take_body();
        co_return out;
    }(adapter, std::move(req), std::move(header));
    return boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future);
}

Called call(Loop& loop, const adapter::Adapter& adapter, HttpRequest req, std::string header) {
    return start_call(loop, adapter, std::move(req), std::move(header)).get();
}

std::future<Fetched> start_fetch(Loop& loop, const adapter::Adapter& adapter, HttpRequest request) {
    std::optional<CaptureWrenfoldConnection> cell;  // clones share the cell
    // The capture slot is copied before the request is moved into the call, so its result can
    // still be read afterwards.
    if (const auto* found = request.extensions().extensions_1x.get<CaptureWrenfoldConnection>()) cell = *found;
    auto task = [](const adapter::Adapter& a, HttpRequest r,
                   std::optional<CaptureWrenfoldConnection> capture) -> qel_wrenfold_async::Task<Fetched> {
        Fetched out;
        auto future = a.call(std::move(r));
        auto result = co_await future.get();
        // The local port is recorded even when the call fails, as long as a connection with a
        // local address was captured.
        if (auto metadata = capture ? capture->get() : std::nullopt; metadata && metadata->local_addr()) {
            out.local_port = metadata->local_addr()->port;
        }
        if (!result) {
            out.kind = result.error().kind();
            out.error = qel_wrenfold_types::error::ErrorChainDisplay(result.error()).to_string();
            co_return out;
        }
        out.status = result->status().as_u16();
        // Unlike start_call, this reads the body in full; a body error leaves status set and fills
        // error.
        auto collected = co_await qel_wrenfold_runtime_api::http::collect_body(result->body_mut());
        if (collected) {
            out.body = std::string(std::move(*collected).into_bytes().as_text());
        } else {
            out.error = qel_wrenfold_types::error::ErrorChainDisplay(collected.error()).to_string();
        }
        co_return out;
    }(adapter, std::move(request), std::move(cell));
    return boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future);
}

Fetched fetch(Loop& loop, const adapter::Adapter& adapter, HttpRequest request) {
    return start_fetch(loop, adapter, std::move(request)).get();
}

HttpRequest get(const std::string& uri) {
    HttpRequest request(SdkBody::empty());
    // A URI that fails to parse is a non-fatal test failure, and the request is still returned.
    EXPECT_TRUE(request.set_uri(uri));
    return request;
}

HttpRequest get_capturing(const std::string& uri) {
    HttpRequest request = get(uri);
    request.extensions_mut().extensions_1x.insert(CaptureWrenfoldConnection{});
    return request;
}

namespace {

// Supplies a Context whose waker sets a flag under the mutex, letting drain sleep until the body
// signals progress.
class Poller {
public:
    Poller()
        : m_cx(Waker([this] {
              std::lock_guard lock(m_mutex);
              m_woken = true;
              m_cv.notify_all();
          })) {}
    Context& cx() { return m_cx; }
    // Returns whether a wake came before the deadline and resets the flag either way, so a wake
    // that arrives before the wait begins is not lost.
    bool wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        const bool woken = m_cv.wait_until(lock, deadline, [&] { return m_woken; });
        m_woken = false;
        return woken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
    // Declared after the fields its waker touches, so those are constructed before it and
    // destroyed after it.
    Context m_cx;
};

}  // namespace

// Reads data frames until their end, then the trailers, within five seconds. stop_after returns
// early once that many characters are collected: with stop_after 4 and frames "ab" and "cde", it
// returns "abcde" without reaching the end.
Drained drain(SdkBody& body, std::size_t stop_after) {
    Poller poller;
    Drained out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool data_done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!data_done) {
            auto polled = body.poll_data(poller.cx());
            if (auto* bytes = std::get_if<Bytes>(&polled)) {
                out.text += bytes->as_text();
                if (out.text.size() >= stop_after) return out;
                // After a frame the body is polled again at once; only a pending poll waits.
                continue;
            }
            if (auto* error = std::get_if<qel_wrenfold_types::error::BoxError>(&polled)) {
                // Body errors go through classify_error, so tests see the same categories as real
                // requests.
                out.error = timeout::classify_error(std::move(*error));
                return out;
            }
            if (qel_wrenfold_types::body::is_end(polled)) {
                data_done = true;
                continue;
            }
        } else {
            auto polled = body.poll_trailers(poller.cx());
            if (auto* trailers = std::get_if<qel_wrenfold_types::http::Headers>(&polled)) {
                out.trailers = std::move(*trailers);
                out.ended = true;
                return out;
            }
            if (auto* error = std::get_if<qel_wrenfold_types::error::BoxError>(&polled)) {
                out.error = timeout::classify_error(std::move(*error));
                return out;
            }
            if (qel_wrenfold_types::body::is_end(polled)) {
                out.ended = true;
                return out;
            }
        }
        // Reached only when the poll was pending; either a wake or the deadline resumes the loop.
        poller.wait(deadline);
    }
    ADD_FAILURE() << "body did not end in time";
    return out;
}

}  // namespace qel_wrenfold_http_client::test
