#pragma once

// The default DNS resolver: the operating system's address lookup, run on a small pool of threads
// kept for blocking work so that the asynchronous run time never waits on it.

#include <string_view>

#include "qel_wrenfold_runtime_api/client/interfaces.h"

namespace boost::asio {
class thread_pool;
}

namespace qel_wrenfold_runtime::client::dns {

/** The pool kept for blocking work (address lookups); never shut down. */
boost::asio::thread_pool& blocking_pool();

namespace api = qel_wrenfold_runtime_api::client;

/** Stateless; every lookup runs as its own blocking task. */
class BlockingDnsResolver final : public api::DnsResolver {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("BlockingDnsResolver");
    }
    /** The addresses in the system's order, duplicates kept; the name is copied at the call. */
    api::DnsFuture resolve_dns(std::string_view name) const override;
};

}  // namespace qel_wrenfold_runtime::client::dns
