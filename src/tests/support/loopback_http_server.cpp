/*
 * Serves canned HTTP replies on a loopback port for tests. The constructor binds, listens and
 * starts one thread, which polls the listener and handles each connection in turn. Handling a
 * connection means reading the request head, recording its request line, looking the path up in
 * the routes and writing a status-only reply. Routes marked silent keep their socket open,
 * unanswered, until the server is destroyed; `requests` hands out a locked copy of the request
 * lines.
 */
#include "tests/support/loopback_http_server.h"

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnhold::test {

namespace {

// Status codes not listed get the generic phrase "Status".
std::string reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, CannedResponse> routes) : m_routes(std::move(routes)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one, and getsockname reads it back into
    // `address`.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The serve loop sees the flag within one 50 ms poll. Joining before closing keeps the thread
    // from using a closed descriptor.
    m_stop = true;
    m_thread.join();
    for (int fd : m_held) ::close(fd);
    ::close(m_listener);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::serve() {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        // The short timeout bounds how long shutdown waits.
        if (::poll(&p, 1, 50) != 1) continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) answer(fd);
    }
}

void LoopbackHttpServer::answer(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Reading stops at the blank line ending the head, at 16 KiB, at end of stream or after the 2
    // s deadline, whichever comes first.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The remaining time is recomputed each pass, so the whole head read stays within 2 s.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    // "GET /a?b HTTP/1.1" gives "/a?b", query included. A line with no space gives an empty path.
    const std::string path = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(line);
    }
    const auto route = m_routes.find(path);
    // An unmatched path gets a default `CannedResponse` with status 404.
    const CannedResponse response = route == m_routes.end() ? CannedResponse{404} : route->second;
    if (response.silent) {
        // The client gets no reply and waits for its own timeout or for the destructor to close
        // the socket.
        m_held.push_back(fd);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    if (!response.location.empty()) out += "Location: " + response.location + "\r\n";
    // No reply ever carries a body, and each connection is closed after one answer.
    out += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
}

}  // namespace varnhold::test
