/*
 * Opens an IPv4 TCP socket on the loopback address with a port the system picks, for tests that
 * need a port that accepts connections or one that refuses them. Failed calls only record gtest
 * expectations, and construction goes on.
 */
#pragma once

#include <cstdint>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnhold::test {

/** A TCP socket on 127.0.0.1; listening or merely bound (so connecting to its port is refused). */
class LoopbackSocket final {
public:
    explicit LoopbackSocket(bool listening, int backlog = 16) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(::listen(m_fd, backlog), 0);
        }
        // The port in the address was zero, so bind picked a free one; getsockname writes the
        // address back, and m_port keeps the chosen port.
        EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(m_fd); }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace varnhold::test
