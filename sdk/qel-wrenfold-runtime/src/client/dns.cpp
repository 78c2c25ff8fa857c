/*
 * Resolves host names by running the system's getaddrinfo on a shared pool of four threads, so the
 * blocking call does not stall the caller's executor. BlockingDnsResolver passes the name to
 * resolve, which spawns the lookup on the pool and awaits it. Lookup failures and abnormal ends of
 * the pool task both become ResolveDnsError, while a cancellation of the caller propagates
 * unchanged. A successful result is a list of IPv4 and IPv6 addresses as text.
 */
#include "qel_wrenfold_runtime/client/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_wrenfold_runtime::client::dns {

namespace {

namespace asio = boost::asio;
using qel_wrenfold_async::Executor;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using Addresses = std::vector<std::string>;

/** The lookup's own failure: getaddrinfo's code and text. */
class LookupError final : public qel_wrenfold_types::error::Error {
public:
    LookupError(int code, std::string text) : m_code(code), m_text(std::move(text)) {}
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str(m_text);
    }
    // Debug form: an Os struct holding getaddrinfo's code and the message text.
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_struct("Os").field("code", m_code).field("message", m_text).finish();
    }

private:
    int m_code;
    std::string m_text;
};

/** Runs on the blocking pool. */
tl::expected<Addresses, BoxError> lookup(const std::string& name) {
    // Allows any address family but only stream sockets, which keeps getaddrinfo from listing the
    // same address once per socket type; the service "0" leaves the port at zero.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), "0", &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the real cause is in errno, so its text is used in place of
        // gai_strerror's.
        std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
        return tl::unexpected(BoxError(LookupError(rc, std::move(text))));
    }
    // From here on the list is freed on every return.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    Addresses addresses;
    // Entries of other families are skipped, so a name with no IPv4 or IPv6 entry yields an empty
    // list rather than an error.
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
            addresses.push_back(asio::ip::address_v4(bytes).to_string());
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            // The scope id is kept so that link-local IPv6 addresses keep their zone in the text.
            addresses.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id).to_string());
        }
    }
    return addresses;
}

// Wraps the blocking lookup in a task so that co_spawn can run it on the pool's executor.
Task<tl::expected<Addresses, BoxError>> lookup_task(std::string name) { co_return lookup(name); }

Task<tl::expected<Addresses, api::ResolveDnsError>> resolve(std::string name) {
    tl::expected<Addresses, BoxError> result = tl::unexpected(BoxError::from_message("unreachable"));
    try {
        // An exception that ends the pool task is rethrown at the co_await below and lands in the
        // catch clauses.
        auto work = asio::co_spawn(blocking_pool().get_executor(), lookup_task(std::move(name)),
                                   asio::use_awaitable_t<Executor>{});
        result = co_await std::move(work);
    } catch (const boost::system::system_error& e) {
        // The caller's own cancellation unwinds the caller.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        result = tl::unexpected(BoxError::from_message(std::string("blocking DNS lookup task failed: ") + e.what()));
    } catch (const std::exception& e) {
        // The blocking task itself ended abnormally: an input/output error.
        result = tl::unexpected(BoxError::from_message(std::string("blocking DNS lookup task failed: ") + e.what()));
    }
    // Lookup errors and task failures alike end as a ResolveDnsError that wraps the boxed error.
    if (!result) co_return tl::unexpected(api::ResolveDnsError(std::move(result.error())));
    co_return std::move(*result);
}

}  // namespace

asio::thread_pool& blocking_pool() {
    // Lives for the whole program: work still running at exit is simply abandoned.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

// Copies the name, because the view need not outlive the deferred future.
api::DnsFuture BlockingDnsResolver::resolve_dns(std::string_view name) const {
    return api::DnsFuture::later(resolve(std::string(name)));
}

}  // namespace qel_wrenfold_runtime::client::dns
