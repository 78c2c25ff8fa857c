// The orchestrator over the default HTTPS client (its connector cache over the real transport), against an HTTP/1.1
// origin on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kit.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_http_client/client.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "run_loop.h"
#include "varnhold_test/eventually.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using orchestrator::operation::Operation;
using orchestrator::operation::OperationBuilder;

// Answers every request on a connection with its own path as the body, except paths starting with
// "/hold", which it never answers, and paths starting with "/unavailable", which get a 503. Counts
// connections and notices when the client closes them.
class Origin final {
public:
    Origin() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
            throw std::runtime_error("origin: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Origin() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int connections() const noexcept { return m_connections.load(); }
    int open_connections() const noexcept { return m_open.load(); }
    int held_requests() const noexcept { return m_held.load(); }

private:
    void serve() {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        std::vector<std::string> pending{""};
        // Bounded in time: at most a minute of 25 ms rounds.
        for (int rounds = 0; rounds < 2400 && !m_stop; ++rounds) {
            if (::poll(fds.data(), fds.size(), 25) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++m_connections;
                    ++m_open;
                    fds.push_back({fd, POLLIN, 0});
                    pending.emplace_back();
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buf[4096];
                const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --m_open;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                for (auto end = pending[i].find("\r\n\r\n"); end != std::string::npos;
                     end = pending[i].find("\r\n\r\n")) {
                    const std::string head = pending[i].substr(0, end);
                    pending[i].erase(0, end + 4);
                    const auto start = head.find(' ') + 1;
                    const std::string path = head.substr(start, head.find(' ', start) - start);
                    if (path.rfind("/hold", 0) == 0) {
                        ++m_held;
                        continue;
                    }
                    const char* status = path.rfind("/unavailable", 0) == 0 ? "503 Service Unavailable" : "200 OK";
                    const std::string reply = std::string("HTTP/1.1 ") + status +
                                              "\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
                    ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    }

    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
    std::atomic<int> m_held{0};
    std::thread m_thread;
};

// The run loop the client's connections belong to; it outlives the client and every operation.
using qel_wrenfold_http_client::test::Loop;

using Get = Operation<std::string, std::string, TestServiceError>;

OperationBuilder<std::string, std::string, TestServiceError> get_builder(
    const std::string& url, api::SharedHttpClient client, api::SharedAsyncSleep sleep, std::string operation,
    std::optional<Duration> operation_timeout = std::nullopt) {
    qel_wrenfold_types::timeout::TimeoutConfig timeouts;
    if (operation_timeout)
        timeouts.operation_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(*operation_timeout);
    return OperationBuilder<std::string, std::string, TestServiceError>()
        .service_name("origin")
        .operation_name(std::move(operation))
        .endpoint_url(url)
        .no_auth()
        .never_retry()
        .sleep_impl(std::move(sleep))
        .http_client(std::move(client))
        .timeout_config(timeouts)
        .serializer([](std::string path) -> tl::expected<api::HttpRequest, BoxError> {
            api::HttpRequest request(SdkBody::empty());
            if (!request.set_uri(path)) return tl::unexpected(BoxError::from_message("bad path"));
            return request;
        })
        .deserializer([](const api::HttpResponse& response) -> tl::expected<std::string, TestServiceError> {
            const auto& bytes = response.body().bytes();
            std::string text = bytes ? std::string(bytes->as_text()) : std::string();
            if (!response.status().is_success()) return tl::unexpected(TestServiceError(std::move(text)));
            return text;
        });
}

Get make_get(const std::string& url, api::SharedHttpClient client, api::SharedAsyncSleep sleep, std::string operation,
             std::optional<Duration> operation_timeout = std::nullopt) {
    return get_builder(url, std::move(client), std::move(sleep), std::move(operation), operation_timeout).build();
}

std::future<std::optional<Get::Result>> start(Loop& loop, const Get& op, std::string path) {
    auto task = [](const Get& get, std::string p) -> qel_wrenfold_async::Task<std::optional<Get::Result>> {
        co_return co_await get.invoke(std::move(p));
    };
    return boost::asio::co_spawn(loop.io, task(op, std::move(path)), boost::asio::use_future);
}

template <class T>
bool ready(std::future<T>& f) {
    return varnhold_test::eventually([&] { return f.wait_for(0s) == std::future_status::ready; });
}

TEST(OverTheTransport, TwoOperationsOnOneClientShareItsRunLoopAndItsConnections) {
    Origin origin;
    Loop loop;
    const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
    const auto client = qel_wrenfold_http_client::client::default_https_client();
    const Get instance = make_get(origin.url(), client, sleep, "GetInstance");
    const Get region = make_get(origin.url(), client, sleep, "GetRegion");

    auto first = start(loop, instance, "/meta/instance-id");
    ASSERT_TRUE(ready(first));
    auto got = first.get();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, "/meta/instance-id");

    // The second operation finds the first one's connection idle in the pool.
    auto second = start(loop, region, "/meta/region");
    ASSERT_TRUE(ready(second));
    got = second.get();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, "/meta/region");
    EXPECT_EQ(origin.connections(), 1);

    // Overlapping invocations on the same loop each get an answer.
    auto a = start(loop, instance, "/a");
    auto b = start(loop, region, "/b");
    ASSERT_TRUE(ready(a) && ready(b));
    EXPECT_EQ(**a.get(), "/a");
    EXPECT_EQ(**b.get(), "/b");
}

TEST(OverTheTransport, AnOperationTimeOutLeavesNoConnectionOpen) {
    Origin origin;
    auto clock = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    const api::SharedAsyncSleep sleep(clock);
    {
        Loop loop;
        const auto client = qel_wrenfold_http_client::client::default_https_client();
        const Get held = make_get(origin.url(), client, sleep, "Hold", 1s);
        auto outcome = start(loop, held, "/hold");
        ASSERT_TRUE(varnhold_test::eventually([&] { return origin.held_requests() == 1; }));
        clock->advance(1s);
        ASSERT_TRUE(ready(outcome));
        auto got = outcome.get();
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(qel_wrenfold_types::error::display_string(got->error()), "request has timed out");
        // The abandoned exchange closed its connection: it never went back to the pool half-read.
        EXPECT_TRUE(varnhold_test::eventually([&] { return origin.open_connections() == 0; }));
        EXPECT_EQ(clock->sleeper_count(), 0u);
    }
}

TEST(OverTheTransport, AConnectionThatCarriedATransientErrorIsNotReused) {
    // With poisoning, the 503 (transient by its status) closes its connection and the next request
    // opens a new one; without it, the pooled connection carries both.
    struct Case {
        bool poisoning;
        int connections;
    };
    for (const Case c : {Case{true, 2}, Case{false, 1}}) {
        SCOPED_TRACE(c.poisoning);
        Origin origin;
        Loop loop;
        const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
        const auto client = qel_wrenfold_http_client::client::default_https_client();
        auto builder =
            get_builder(origin.url(), client, sleep, "Get")
                .retry_classifier(api::SharedRetryClassifier::make(retries::classifiers::HttpStatusCodeClassifier()));
        const Get get = c.poisoning ? std::move(builder).connection_poisoning().build() : std::move(builder).build();

        auto failed = start(loop, get, "/unavailable");
        ASSERT_TRUE(ready(failed));
        auto got = failed.get();
        ASSERT_TRUE(got && !got->has_value());
        auto next = start(loop, get, "/ok");
        ASSERT_TRUE(ready(next));
        got = next.get();
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, "/ok");
        EXPECT_EQ(origin.connections(), c.connections);
        if (c.poisoning) {
            EXPECT_TRUE(varnhold_test::eventually([&] { return origin.open_connections() == 1; }));
        }
    }
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
