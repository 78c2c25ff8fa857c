#pragma once

// A scripted HTTP/1.1 endpoint on 127.0.0.1 for the instance-metadata and container credential
// tests: every request is recorded and answered by the test's handler, optionally after a delay.
// Bounded: it serves for at most two minutes and stops when destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel_config::testing {

struct FakeRequest {
    std::string method;
    std::string target;
    /** Header names in lower case. */
    std::map<std::string, std::string> headers;

    const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** Held this long before it is written. */
    std::chrono::milliseconds delay{0};
};

class FakeEndpoint final {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    explicit FakeEndpoint(Handler handler);
    ~FakeEndpoint();
    FakeEndpoint(const FakeEndpoint&) = delete;
    FakeEndpoint& operator=(const FakeEndpoint&) = delete;

    std::uint16_t port() const noexcept { return m_port; }
    /** "http://127.0.0.1:<port>" */
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<FakeRequest> requests() const;

private:
    void serve();

    Handler m_handler;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<FakeRequest> m_requests;
    std::thread m_thread;
};

}  // namespace qel_config::testing
