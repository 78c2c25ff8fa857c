#pragma once

// Credentials printed by an external command: the profile's `credential_process`, run through
// /bin/sh with standard input from /dev/null, in a process group of its own that is ended when
// the time limit (counted from the request) runs out, with its captured output capped. The
// command is waited for on the run loop of its request, never by a thread of its own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "qel_config/json_credentials.h"
#include "qel_config/sensitive_command.h"
#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_async/time.h"

namespace qel_config::credential_process {

namespace fmt = qel_wrenfold_types::fmt;
using qel_config::sensitive_command::CommandWithSensitiveArgs;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::ProvideCredentials;

/** How long a command may run before its process group is ended. */
inline constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{60};
/** The most bytes kept of standard output, and of standard error. */
inline constexpr std::size_t OUTPUT_CAP = 1024 * 1024;

class CredentialProcessProvider final : public qel_credential_types::CredentialsProvider {
public:
    CredentialProcessProvider(CommandWithSensitiveArgs command, std::optional<std::string> profile_account_id)
        : m_command(std::move(command)), m_profile_account_id(std::move(profile_account_id)) {}

    /** Replaces the time limit (60 s unless set). */
    CredentialProcessProvider& time_limit(std::chrono::milliseconds limit) {
        m_time_limit = limit;
        return *this;
    }
    /** The clock and the sleep that measure the time limit (the wall clock and the run time's timer unless set). */
    CredentialProcessProvider& time(qel_wrenfold_async::time::SharedTimeSource time_source,
                                    qel_wrenfold_async::rt::sleep::SharedAsyncSleep sleep) {
        m_time_source = std::move(time_source);
        m_sleep = std::move(sleep);
        return *this;
    }

    /** Runs the command anew on every call; nothing happens until the result is awaited. */
    ProvideCredentials provide_credentials() const override;

    /** "CredentialProcessProvider { command: \"..\", profile_account_id: .. }" (redacted command) */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    CommandWithSensitiveArgs m_command;
    std::optional<std::string> m_profile_account_id;
    std::chrono::milliseconds m_time_limit = DEFAULT_TIME_LIMIT;
    qel_wrenfold_async::time::SharedTimeSource m_time_source =
        qel_wrenfold_async::time::SharedTimeSource::default_source();
    qel_wrenfold_async::rt::sleep::SharedAsyncSleep m_sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
};

/** Turns a command's standard output into credentials (the output document's rules). */
tl::expected<Credentials, qel_config::json_credentials::CredentialsDocumentError> parse_credential_process_output(
    std::string_view output, const std::optional<std::string>& profile_account_id);

}  // namespace qel_config::credential_process
