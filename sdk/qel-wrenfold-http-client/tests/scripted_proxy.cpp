/*
 * Runs a scripted HTTP proxy on a loopback listener for tests, with one background thread that
 * accepts connections and serves them one at a time. The constructor binds to a port the kernel
 * picks and starts that thread. `run` polls the listener every 50 ms so `m_stop` is noticed, and
 * passes each accepted socket to `serve`. `serve` records the request head under `m_mutex`, waits,
 * sends the scripted pieces, and may then relay bytes to another loopback port. `requests` copies
 * the record under the same mutex, so a test can read it while the thread is still serving.
 */
#include "scripted_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qel_wrenfold_http_client::test {

namespace {

// Returns a connected socket, or -1 if the connect fails; the socket is closed in that case so
// nothing leaks.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because one `send` may take only part of the bytes; on any error or zero-byte send it
// stops silently, leaving the rest unsent.
void send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of a
        // SIGPIPE that would kill the test process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

ScriptedProxy::ScriptedProxy(ProxyScript script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `sin_port` is still zero from `addr{}`, so the kernel picks a free port; `getsockname` below
    // reads back which one.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
        throw std::runtime_error("scripted proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, after `m_port` and the listener are ready, because `run` uses both from the
    // new thread.
    m_thread = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy() {
    // `run` and `serve` see this flag within one 50 ms poll; `join` still waits out any sleep
    // `serve` is in.
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::vector<std::string> ScriptedProxy::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void ScriptedProxy::run() {
    // `served` counts only accepted sockets, so poll timeouts and failed accepts do not use up the
    // limit of 32 connections.
    for (int served = 0; served < 32 && !m_stop;) {
        pollfd pfd{m_listen, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++served;
        serve(fd);
        ::close(fd);
    }
}

void ScriptedProxy::serve(int fd) {
    // One 3-second budget covers both reading the head and the relay phase below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const auto remaining_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at zero so a passed deadline gives a poll timeout of 0 rather than a negative
        // value, which would make `poll` wait forever.
        return static_cast<int>(std::max<long>(0, left.count()));
    };
    // Up to the first blank line only, so nothing the client sends afterwards is taken here.
    std::string request;
    char c = 0;
    while (request.size() < 16384 && !request.ends_with("\r\n\r\n") && !m_stop) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, std::min(remaining_ms(), 50)) <= 0) {
            // Deadline reached: whatever was read so far is still recorded below.
            if (remaining_ms() == 0) break;
            continue;
        }
        if (::recv(fd, &c, 1, 0) != 1) break;
        request += c;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded even when partial or empty, so `requests()` has one entry per served
        // connection.
        m_requests.push_back(request);
    }
    // Example: `hold_ms` = 600 waits 600 ms, while 5000 would be cut to 2000.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(m_script.hold_ms, 2000)));
    for (const auto& piece : m_script.reply) {
        send_all(fd, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(m_script.gap_ms, 2000)));
    }
    // With no relay, `run` closes the client socket right after this returns.
    if (m_script.relay_port == 0) return;
    const int upstream = connect_loopback(m_script.relay_port);
    if (upstream < 0) return;
    char buf[16384];
    while (!m_stop && remaining_ms() > 0) {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(pfds, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a `recv`, which then returns 0 or less and ends the
            // relay.
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const auto n = ::recv(pfds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            // Index 0 is the client, so its bytes go upstream; upstream bytes go back to the
            // client.
            send_all(i == 0 ? upstream : fd, std::string(buf, static_cast<std::size_t>(n)));
        }
        if (closed) break;
    }
    ::close(upstream);
}

}  // namespace qel_wrenfold_http_client::test
