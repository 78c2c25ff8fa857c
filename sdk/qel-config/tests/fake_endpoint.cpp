/*
 * Runs a single-threaded HTTP/1.1 server on a loopback socket for tests. The constructor binds a
 * free port and starts serve on a thread, which polls the listener and every connection in 5 ms
 * turns. Bytes read collect per connection, and whole requests are cut off the front. Each request
 * is recorded under the mutex for requests() to copy, then answered by the handler. Each
 * connection holds at most one response, and its sending waits until the response's delay has
 * passed. The destructor sets m_stop and joins, and serve also quits by itself after two minutes.
 */
#include "fake_endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace qel_config::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Per-connection state: unparsed input, unsent response bytes, and the earliest time the response
// may be written.
struct Connection {
    int fd;
    std::string in;
    std::string out;
    std::optional<Clock::time_point> due;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Takes one whole request off the front of `in`, if it has arrived.
std::optional<FakeRequest> take_request(std::string& in) {
    // Nothing is consumed until the blank line after the headers and any Content-Length body have
    // both arrived; otherwise the parse is redone after the next read.
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    FakeRequest request;
    std::size_t line_end = in.find("\r\n");
    const std::string first = in.substr(0, line_end);
    const auto sp1 = first.find(' ');
    // The target is taken between the first and last spaces, so "GET /a b HTTP/1.1" gives "/a b".
    const auto sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    std::size_t length = 0;
    while (pos < end) {
        line_end = in.find("\r\n", pos);
        const std::string line = in.substr(pos, line_end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Only leading spaces are stripped from the value.
            value.erase(0, value.find_first_not_of(' '));
            const std::string name = lower(line.substr(0, colon));
            if (name == "content-length") length = std::stoul(value);
            // A repeated header keeps its last value.
            request.headers[name] = value;
        }
        pos = line_end + 2;
    }
    // The body is skipped over but not stored in the request.
    if (in.size() < end + 4 + length) return std::nullopt;
    in.erase(0, end + 4 + length);
    return request;
}

// Reason phrase for the status line; any unlisted code gets "Status".
std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

FakeEndpoint::FakeEndpoint(Handler handler) : m_handler(std::move(handler)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so bind picks a free port, and getsockname below reads which one was
    // chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
        throw std::runtime_error("fake endpoint: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

// serve sees the flag at its next turn, within about 5 ms; the listener is closed only after join,
// so serve never polls a closed descriptor.
FakeEndpoint::~FakeEndpoint() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

std::vector<FakeRequest> FakeEndpoint::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeEndpoint::serve() {
    std::vector<Connection> connections;
    // Serving stops by itself after two minutes, even if the endpoint is never destroyed.
    const auto give_up = Clock::now() + std::chrono::minutes(2);
    while (!m_stop && Clock::now() < give_up) {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (const auto& c : connections) {
            short events = POLLIN;
            // POLLOUT is requested only while a response waits and its delay has passed, so a
            // delayed response is written on a later turn.
            if (!c.out.empty() && (!c.due || *c.due <= Clock::now())) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        ::poll(fds.data(), fds.size(), 5);
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.push_back({fd, {}, {}, std::nullopt});
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            auto& c = connections[i];
            // A connection accepted this turn has no pollfd entry yet and gets revents 0.
            const short revents = i + 1 < fds.size() ? fds[i + 1].revents : 0;
            bool closed = false;
            // POLLHUP and POLLERR also trigger a read, which returns 0 or -1 and so marks the
            // connection closed.
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    closed = true;
                } else {
                    c.in.append(buffer, static_cast<std::size_t>(n));
                }
            }
            // A request is taken only once the previous response is fully sent, which keeps
            // pipelined requests answered in order.
            while (!closed && c.out.empty()) {
                auto request = take_request(c.in);
                if (!request) break;
                {
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(*request);
                }
                FakeResponse response = m_handler(*request);
                std::string head =
                    "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
                for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
                // Content-Length is always added from the body size, after any headers the handler
                // supplies.
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
                c.out = head + response.body;
                c.due = Clock::now() + response.delay;
            }
            if (!closed && (revents & POLLOUT) && !c.out.empty()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a
                // partial send leaves the rest for later turns.
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n < 0)
                    closed = true;
                else
                    c.out.erase(0, static_cast<std::size_t>(n));
            }
            if (closed) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Closed connections are removed only after the loop, so indexes into fds stay aligned
        // during it.
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (auto& c : connections) ::close(c.fd);
}

}  // namespace qel_config::testing
