#pragma once

// A fake token service on 127.0.0.1 for tests: it reads each request's form body, checks a signed
// request's signature by recomputing it with the signing code from what it received, and answers
// from a script. With it, a loopback HTTP client and a run loop on its own thread, so a test can run
// a client's calls against it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace qel_sdk_tokenry::test {

/** One scripted answer. */
struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** When set: only this many bytes of the body are written, then the connection is held silent
     *  until the service stops (a stalled response). */
    std::optional<std::size_t> stall_after = std::nullopt;
};

/** The temporary credentials of a success document. */
struct IssuedCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::string expiration = "2030-01-01T00:00:00Z";
};

/** A success document of `operation` ("AssumeRole" or "AssumeRoleWithWebIdentity") with these credentials. */
std::string success_document(std::string_view operation, const IssuedCredentials& credentials,
                             std::string_view role_qid = "qid:role/test", std::string_view extra_members = "");
/** An error document with one `Error` holding `code` and `message`. */
std::string error_document(std::string_view code, std::string_view message);

/** What the service received in one request. */
struct Received {
    std::string method;
    std::string target;
    /** Names in lower case, in arrival order. */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** The form body's pairs, percent-decoded, in order. */
    std::vector<std::pair<std::string, std::string>> form;
    /** Whether the request carried an authorization header. */
    bool signed_request = false;
    /** For a signed request: whether its signature is the one recomputed from what arrived. */
    bool signature_valid = false;
    /** The access key id the request was signed with, if signed. */
    std::string access_key_id;

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(std::string_view key) const;
};

class FakeTokenService final {
public:
    /** The signing region and name a request's scope must name. */
    explicit FakeTokenService(std::string region = "na-east-1", std::string signing_name = "tokenry");
    ~FakeTokenService();
    FakeTokenService(const FakeTokenService&) = delete;
    FakeTokenService& operator=(const FakeTokenService&) = delete;

    std::uint16_t port() const noexcept { return m_port; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    /** Credentials whose signatures the service accepts (session token expected when given). */
    void accept(std::string access_key_id, std::string secret_access_key,
                std::optional<std::string> session_token = std::nullopt);
    /** Answers, one per request, in order; a request beyond the script gets a 500 "no scripted reply". */
    void script(std::vector<Reply> replies);
    /** A signed request whose signature does not check out is answered 403 "SignatureDoesNotMatch"
     *  (the default) instead of by the script. */
    void reject_bad_signatures(bool reject) { m_reject_bad_signatures = reject; }

    std::vector<Received> received() const;

private:
    void run();
    void serve(int fd);
    Reply answer(Received& request);
    void verify(Received& request) const;

    std::string m_region;
    std::string m_signing_name;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reject_bad_signatures{true};
    mutable std::mutex m_mutex;
    struct Accepted {
        std::string secret;
        std::optional<std::string> session_token;
    };
    std::map<std::string, Accepted> m_accepted;
    std::deque<Reply> m_script;
    std::vector<Received> m_received;
    std::thread m_thread;
};

/**
 * An HTTP client for plain HTTP to loopback, one pooled connector per pair of time-outs: the
 * default client, or, given `transport_sleep`, one whose connectors time out on that sleep instead
 * of the operation's (for operations that sleep on a manual clock).
 */
qel_wrenfold_runtime_api::client::SharedHttpClient loopback_http_client(
    std::optional<qel_wrenfold_runtime_api::client::SharedAsyncSleep> transport_sleep = std::nullopt);

/** A run loop on its own thread; the client's connections belong to it, so it must outlive them. */
class RunLoop final {
public:
    RunLoop() : m_thread([this] { m_io.run(); }) {}
    ~RunLoop() {
        m_guard.reset();
        m_io.stop();
        m_thread.join();
    }

    /** Runs `task` on the loop and waits for it, at most `deadline` (then the test fails). */
    template <class T>
    T run(qel_wrenfold_async::Task<T> task, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto future = boost::asio::co_spawn(m_io, std::move(task), boost::asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("call did not finish");
        return future.get();
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard{m_io.get_executor()};
    std::thread m_thread;
};

}  // namespace qel_sdk_tokenry::test
