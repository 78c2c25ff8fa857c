#pragma once

// The capture cell through which the HTTP layer tells interceptors which connection carried a
// request, and the name and version of the HTTP stack for the user agent.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qel_wrenfold_types/connection.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_runtime_api::client::connection {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::connection::ConnectionMetadata;
using qel_wrenfold_types::connection::ConnectionMetadataBuilder;
using qel_wrenfold_types::connection::SocketAddr;

/**
 * A shared cell (clones share it) holding the loader the HTTP layer installs; interceptors call
 * `get` after the attempt. The loader runs under the cell's lock, so it must not use the same cell.
 */
class CaptureWrenfoldConnection final {
public:
    using Loader = std::function<std::optional<ConnectionMetadata>()>;

    CaptureWrenfoldConnection() : m_state(std::make_shared<State>()) {}

    /** Stores the loader, replacing an earlier one. */
    void set_connection_retriever(Loader loader);
    /** The loader's answer; none (and a debug event) when no loader was set. */
    std::optional<ConnectionMetadata> get() const;

    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("CaptureWrenfoldConnection"); }

private:
    struct State {
        std::mutex mutex;
        Loader loader;
    };
    std::shared_ptr<State> m_state;
};

/** The HTTP stack's name and optional version; displays as "http#NAME" or "http#NAME-VERSION". */
class ConnectorMetadata final {
public:
    ConnectorMetadata(std::string name, std::optional<std::string> version)
        : m_name(std::move(name)), m_version(std::move(version)) {}

    const std::string& name() const noexcept { return m_name; }
    const std::optional<std::string>& version() const noexcept { return m_version; }

    fmt::FmtResult display(fmt::Formatter& f) const;
    std::string to_string() const { return fmt::display_string(*this); }
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ConnectorMetadata").field("name", m_name).field("version", m_version).finish();
    }

private:
    std::string m_name;
    std::optional<std::string> m_version;
};

}  // namespace qel_wrenfold_runtime_api::client::connection
