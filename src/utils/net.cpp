/*
 * Reports whether a TCP connection to a host and port can be opened within a time limit.
 * tcp_connects fixes one deadline, resolves the name on a detached helper thread through resolve,
 * then tries each resolved address in list order with try_connect, stopping at the first success.
 * Every step is bounded by that same deadline, and the lookup state is shared between caller and
 * helper through a shared_ptr.
 */
#include "utils/net.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnhold::utils {

namespace {

using Clock = std::chrono::steady_clock;

// getaddrinfo has no time limit of its own, so it runs on a helper thread that the caller stops
// waiting for at the deadline; the shared state outlives whichever side finishes last.
struct AddressLookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    addrinfo* result = nullptr;
    ~AddressLookup() {
        // Runs when the last owner lets go; if the caller gave up at the deadline, the helper
        // thread frees the list when it finishes.
        if (result) freeaddrinfo(result);
    }
};

std::shared_ptr<AddressLookup> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    auto lookup = std::make_shared<AddressLookup>();
    try {
        std::thread([lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* result = nullptr;
            // A failed lookup stores a null list, so the address loop in tcp_connects runs zero
            // times and answers false.
            if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
            std::lock_guard lock(lookup->mutex);
            lookup->result = result;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Not being able to start the helper thread is treated like a failed lookup.
        return nullptr;
    }
    std::unique_lock lock(lookup->mutex);
    // On timeout the caller returns null while the thread still holds its own reference to the
    // lookup.
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) return nullptr;
    return lookup;
}

// One non-blocking connection attempt, given up at the deadline. The socket is closed at once.
bool try_connect(const addrinfo& address, Clock::time_point deadline) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) return false;
    bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            // An interrupted poll retries with the remaining time recomputed from the deadline.
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 1) {
                int error = 0;
                socklen_t length = sizeof error;
                // POLLOUT only means the attempt ended; SO_ERROR tells whether it succeeded or was
                // refused.
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

}  // namespace

bool tcp_connects(std::string_view host, std::uint16_t port, std::chrono::milliseconds time_limit) {
    const auto deadline = Clock::now() + time_limit;
    const auto lookup = resolve(std::string(host), port, deadline);
    if (!lookup) return false;
    for (const addrinfo* address = lookup->result; address; address = address->ai_next) {
        // The time limit covers all addresses together: with 500 ms, an address that uses all of
        // it leaves none for the rest.
        if (Clock::now() >= deadline) break;
        if (try_connect(*address, deadline)) return true;
    }
    return false;
}

}  // namespace varnhold::utils
