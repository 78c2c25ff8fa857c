// The orchestrator over the default HTTPS client (its connector cache over the real transport), against an HTTP/1.1
// origin on 127.0.0.1.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "qel_wrenfold_runtime/client/stalled_stream_protection.h"
#include "run_loop.h"
#include "varnhold_test/eventually.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using orchestrator::operation::Operation;
using orchestrator::operation::OperationBuilder;

// Answers every request on a connection with its own path as the body, except paths starting with
// "/hold", which it never answers, "/late/<ms>", answered that many milliseconds after the whole
// request came, "/deaf", after whose head it reads nothing more from the connection, and
// "/unavailable", which get a 503. Reads each request's body (by its Content-Length) as soon as it
// arrives. Counts connections and notices when the client closes them.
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
    /** Body bytes of the requests read whole so far. */
    std::size_t body_bytes() const noexcept { return m_body_bytes.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        int fd;
        Clock::time_point at;
        std::string reply;
    };

    static std::string reply_to(const std::string& path) {
        const char* status = path.rfind("/unavailable", 0) == 0 ? "503 Service Unavailable" : "200 OK";
        return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
               path;
    }

    static std::size_t content_length(const std::string& head) {
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
            if (const auto at = head.find(name); at != std::string::npos) {
                return std::stoul(head.substr(at + std::strlen(name)));
            }
        }
        return 0;
    }

    // Handles the whole requests in `pending`; false once the connection is to be read no more.
    bool answer(int fd, std::string& pending, std::vector<Due>& due) {
        for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
            const std::string head = pending.substr(0, end);
            const auto start = head.find(' ') + 1;
            const std::string path = head.substr(start, head.find(' ', start) - start);
            if (path.rfind("/deaf", 0) == 0) return false;
            const std::size_t length = content_length(head);
            if (pending.size() < end + 4 + length) return true;  // the rest of the body is still to come
            pending.erase(0, end + 4 + length);
            m_body_bytes += length;
            if (path.rfind("/hold", 0) == 0) {
                ++m_held;
            } else if (path.rfind("/late/", 0) == 0) {
                due.push_back(
                    {fd, Clock::now() + std::chrono::milliseconds(std::stoi(path.substr(6))), reply_to(path)});
            } else {
                const std::string reply = reply_to(path);
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        return true;
    }

    void serve() {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        std::vector<std::string> pending{""};
        std::vector<Due> due;
        // Bounded in time: at most a minute of 25 ms rounds.
        for (int rounds = 0; rounds < 2400 && !m_stop; ++rounds) {
            for (auto it = due.begin(); it != due.end();) {
                if (it->at > Clock::now()) {
                    ++it;
                    continue;
                }
                ::send(it->fd, it->reply.data(), it->reply.size(), MSG_NOSIGNAL);
                it = due.erase(it);
            }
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
                    std::erase_if(due, [&](const Due& d) { return d.fd == fds[i].fd; });
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --m_open;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                // A deaf connection stays open, unread, until the origin goes.
                if (!answer(fds[i].fd, pending[i], due)) fds[i].events = 0;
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
    std::atomic<std::size_t> m_body_bytes{0};
    std::thread m_thread;
};

// The run loop the client's connections belong to; it outlives the client and every operation.
using qel_wrenfold_http_client::test::Loop;

using Get = Operation<std::string, std::string, TestServiceError>;

// The answer's body as text; a service error carrying it when the status is no success.
tl::expected<std::string, TestServiceError> answer_text(const api::HttpResponse& response) {
    const auto& bytes = response.body().bytes();
    std::string text = bytes ? std::string(bytes->as_text()) : std::string();
    if (!response.status().is_success()) return tl::unexpected(TestServiceError(std::move(text)));
    return text;
}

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
        .deserializer(answer_text);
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

// A request body made a frame at a time as the transport asks for it: `total` bytes in frames of
// 64 KiB, its length known in advance.
class Generated final : public qel_wrenfold_types::body::FrameBody {
public:
    explicit Generated(std::size_t total) : m_left(total) {}
    qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
        qel_wrenfold_types::body::Context&) override {
        if (m_left == 0) return qel_wrenfold_types::body::End{};
        const std::size_t n = std::min<std::size_t>(m_left, 64 * 1024);
        m_left -= n;
        return qel_wrenfold_types::body::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(std::string(n, 'x')));
    }
    bool is_end_stream() const override { return m_left == 0; }
    qel_wrenfold_types::body::SizeHint size_hint() const override {
        return qel_wrenfold_types::body::SizeHint::exact(m_left);
    }

private:
    std::size_t m_left;
};

// What to post where: a small form in memory (as the token service's and the OIDC service's
// operations send), or `generated` bytes made as they are sent.
struct Posting {
    std::string path;
    std::size_t generated = 0;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("Posting").field("path", path).field("generated", generated).finish();
    }
};

using Post = Operation<Posting, std::string, TestServiceError>;

// The grace period of the posts' stalled-stream protection: short, so that a stall fails soon after
// the one-second window that recognises it.
constexpr auto GRACE = 100ms;

// A POST with the stalled-stream protection that the service clients install (uploads and
// downloads watched), and an optional read time-out.
Post make_post(const std::string& url, api::SharedHttpClient client, std::optional<Duration> read_timeout) {
    qel_wrenfold_types::timeout::TimeoutConfig timeouts;
    if (read_timeout) timeouts.read_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(*read_timeout);
    api::RuntimeComponentsBuilder protection("stalled_stream_protection");
    protection.push_interceptor(
        api::SharedInterceptor::permanent(stalled_stream_protection::StalledStreamProtectionInterceptor()));
    qel_wrenfold_types::config_bag::Layer settings("stalled_stream_protection");
    settings.store_put(api::StalledStreamProtectionConfig{true, true, GRACE});
    return OperationBuilder<Posting, std::string, TestServiceError>()
        .service_name("origin")
        .operation_name("Post")
        .endpoint_url(url)
        .no_auth()
        .never_retry()
        .sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep())
        .http_client(std::move(client))
        .timeout_config(timeouts)
        .runtime_plugin(api::SharedRuntimePlugin::make(api::StaticRuntimePlugin()
                                                           .with_config(std::move(settings).freeze())
                                                           .with_runtime_components(std::move(protection))))
        .serializer([](Posting posting) -> tl::expected<api::HttpRequest, BoxError> {
            api::HttpRequest request(posting.generated > 0
                                         ? SdkBody::from_frame_body(std::make_unique<Generated>(posting.generated))
                                         : SdkBody::from_slice("Action=AssumeRole&Version=2011-06-15"));
            if (!request.set_uri(posting.path) || !request.set_method("POST"))
                return tl::unexpected(BoxError::from_message("bad request"));
            return request;
        })
        .deserializer(answer_text)
        .build();
}

std::future<std::optional<Post::Result>> start(Loop& loop, const Post& op, Posting posting) {
    auto task = [](const Post& post, Posting p) -> qel_wrenfold_async::Task<std::optional<Post::Result>> {
        co_return co_await post.invoke(std::move(p));
    };
    return boost::asio::co_spawn(loop.io, task(op, std::move(posting)), boost::asio::use_future);
}

// The display texts of an error and its causes, outermost first.
std::string chain_of(const qel_wrenfold_types::error::Error& error) {
    return qel_wrenfold_types::error::ErrorChainDisplay(error).to_string();
}

TEST(OverTheTransport, AnUploadSentWholeWaitsForItsAnswerUnderTheAnswersLimits) {
    // The late answer comes well after the upload watch would have failed a request whose body it
    // took for unsent (its one-second window, then the grace period); the unanswered request ends
    // by the read time-out, which is longer than that too.
    Origin origin;
    Loop loop;
    const auto client = qel_wrenfold_http_client::client::default_https_client();
    const Post patient = make_post(origin.url(), client, std::nullopt);
    const Post bounded = make_post(origin.url(), client, 1500ms);

    auto late = start(loop, patient, Posting{"/late/1600"});
    auto unanswered = start(loop, bounded, Posting{"/hold"});
    ASSERT_TRUE(ready(late) && ready(unanswered));

    auto answered = late.get();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answered->has_value()) << chain_of(answered->error());
    EXPECT_EQ(**answered, "/late/1600");

    auto timed_out = unanswered.get();
    ASSERT_TRUE(timed_out && !timed_out->has_value());
    const std::string chain = chain_of(timed_out->error());
    EXPECT_NE(chain.find("HTTP read timeout occurred after 1.5s"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("minimum throughput"), std::string::npos) << chain;
    EXPECT_EQ(origin.held_requests(), 1);
}

TEST(OverTheTransport, AnUploadThatStallsMidBodyStillFails) {
    // The origin stops reading after the head: once the connection's buffers are full the transport
    // takes no more of the body, and the upload watch ends the request.
    Origin origin;
    Loop loop;
    const auto client = qel_wrenfold_http_client::client::default_https_client();
    const Post post = make_post(origin.url(), client, std::nullopt);
    auto stalled = start(loop, post, Posting{"/deaf", 256 * 1024 * 1024});
    ASSERT_TRUE(ready(stalled));
    auto got = stalled.get();
    ASSERT_TRUE(got && !got->has_value());
    const std::string chain = chain_of(got->error());
    EXPECT_NE(chain.find("minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed"),
              std::string::npos)
        << chain;
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
