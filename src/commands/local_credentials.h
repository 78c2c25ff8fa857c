#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "commands/records.h"

// The credentials of a profile held locally in the QEL shared config and credentials files, resolved
// through the SDK's default credentials chain. The SDK's headers stay behind this one: the rest of the
// application sees only the chain handle and the page's credentials record.
namespace varnhold::commands {

/**
 * The SDK's default credentials chain for one local profile. Each request runs on the process's one
 * SDK run loop, started on first use, while the caller's thread waits for its answer.
 */
class LocalProfileChain final {
public:
    /**
     * Builds the default chain for `profile` (its region resolved first through the default region
     * chain) and asks it once for credentials, which only prove that it works and are dropped. The
     * chain, or the credentials error's text.
     */
    static tl::expected<std::shared_ptr<const LocalProfileChain>, std::string> prove(const std::string& profile);

    /** The chain's current credentials, or the credentials error's text. */
    tl::expected<QELCredentials, std::string> credentials() const;

    ~LocalProfileChain();
    LocalProfileChain(const LocalProfileChain&) = delete;
    LocalProfileChain& operator=(const LocalProfileChain&) = delete;

    struct Impl;

private:
    explicit LocalProfileChain(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

}  // namespace varnhold::commands
