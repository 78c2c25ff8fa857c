#pragma once

// An HTTP/2 server over TLS on 127.0.0.1 for tests, answering per request path from a script:
// status, fields and body (in pieces with gaps), a delayed head, informational heads, trailers, a
// stream reset, GOAWAY, a malformed head, or a connection closed in the middle of the body. It records every request
// and counts the connections it accepted. One thread serves every connection at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

/** What the server does for one path. */
struct H2Script {
    /** Waited after the request before the head goes out. */
    int head_delay_ms = 0;
    /** Informational statuses sent before the final head. */
    std::vector<unsigned> informational;
    unsigned status = 200;
    /** Sent as the ":status" value in place of `status` when not empty (a hostile server's). */
    std::string status_text;
    Fields headers;
    /** The body in pieces; the next piece is released `piece_gap_ms` after the previous one. */
    std::vector<std::string> body;
    int piece_gap_ms = 0;
    /** Sent after the body when not empty. */
    Fields trailers;
    /** Resets the stream with this code in place of a response. */
    std::optional<std::uint32_t> reset;
    /** Sends GOAWAY with this code in place of a response, refusing this stream. */
    std::optional<std::uint32_t> goaway;
    /** Closes the connection once the head and the first body piece went out. */
    bool close_after_first_piece = false;
};

/** One request as the server received it. */
struct H2Request {
    std::map<std::string, std::string> pseudo;
    Fields headers;  // regular fields in arrival order
    std::string body;
    bool has(const std::string& name) const;
};

class H2Server final {
public:
    /** Paths not in `routes` get 404. */
    H2Server(Issued identity, std::map<std::string, H2Script> routes);
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    std::uint16_t port() const noexcept { return m_port; }
    std::vector<H2Request> requests() const;
    int connections() const noexcept { return m_connections.load(); }
    /** Response body bytes handed to the connections so far (flow control permitting). */
    std::size_t data_sent() const noexcept { return m_data_sent.load(); }
    /** Connections neither side has closed yet. */
    int open_connections() const noexcept { return m_open.load(); }
    /** RST_STREAM frames received from clients, by error code. */
    std::vector<std::uint32_t> resets_received() const;

private:
    struct Connection;
    void run();

    std::map<std::string, H2Script> m_routes;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
    std::atomic<std::size_t> m_data_sent{0};
    mutable std::mutex m_mutex;
    std::vector<H2Request> m_requests;
    std::vector<std::uint32_t> m_resets;
    std::thread m_thread;
};

}  // namespace qel_wrenfold_http_client::test
