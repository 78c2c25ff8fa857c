#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A tiny HTTP/1.1 server on 127.0.0.1 for tests: answers each request by its path from a fixed
// table, one connection at a time, and closes the connection after the answer. Bounded in time:
// every read waits at most two seconds, and the destructor stops it.
namespace varnhold::test {

struct CannedResponse {
    CannedResponse(int status = 200, std::string location = {}, bool silent = false)
        : status(status), location(std::move(location)), silent(silent) {}
    int status = 200;
    std::string location;  // sent as "Location" when not empty
    bool silent = false;   // accept the request and never answer (until the server stops)
};

class LoopbackHttpServer final {
public:
    explicit LoopbackHttpServer(std::map<std::string, CannedResponse> routes);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    /** "http://127.0.0.1:<port>" followed by `path`. */
    std::string url(const std::string& path) const;
    /** The request lines seen so far ("HEAD /ok HTTP/1.1"), in order. */
    std::vector<std::string> requests() const;

private:
    void serve();
    void answer(int fd);

    std::map<std::string, CannedResponse> m_routes;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<int> m_held;  // connections of silent routes, closed on stop
    std::thread m_thread;
};

}  // namespace varnhold::test
