#include "qel_config/credential_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_runtime/client/dns.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/tracing.h"

extern char** environ;

namespace qel_config::credential_process {

namespace {

namespace asio = boost::asio;
namespace tracing = qel_wrenfold_types::tracing;
using json_credentials::CredentialsDocumentError;
using json_credentials::ProcessOutputMembers;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;

constexpr const char* TARGET = "qel_config::credential_process";
constexpr const char* SHELL = "/bin/sh";
constexpr std::string_view EXTERNAL_PROCESS_ERROR = "Error retrieving credentials from external process: ";

/** What a finished command left: its wait status and both outputs. */
struct Captured {
    int status = 0;
    SecretString out;
    std::string err;
};

/** A descriptor closed when it goes out of scope. */
class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return m_fd; }
    void reset() noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

std::string os_error_text(int err) { return std::string(EXTERNAL_PROCESS_ERROR) + std::strerror(err); }

/** The platform's text of a wait status: "exit status: 1", "signal: 9 (SIGKILL)". */
std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string text = "signal: " + std::to_string(sig);
        if (const char* name = ::sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return "unknown status: " + std::to_string(status);
}

bool child_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its process-group id stays reserved until we reap it.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/** Runs on the blocking pool: the command, until it exits and both pipes end, within `limit`. */
tl::expected<Captured, std::string> run_command(const std::string& command, std::chrono::milliseconds limit) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // Its own process group, so that ending it also ends whatever it started; default signal
    // handling, whatever this program ignores or blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);

    std::string command_copy = command;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command_copy.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, SHELL, &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) return tl::unexpected(os_error_text(spawned));
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto end_group = [&](std::string why) -> tl::expected<Captured, std::string> {
        ::kill(-pid, SIGKILL);
        reap(pid);
        return tl::unexpected(std::string(EXTERNAL_PROCESS_ERROR) + why);
    };
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    Captured captured;
    bool out_open = true, err_open = true, exited = false;
    char buffer[16384];
    while (out_open || err_open || !exited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return end_group("the command did not finish within " + std::to_string(limit.count()) +
                             " ms; its process group was ended");
        }
        pollfd fds[3];
        nfds_t count = 0;
        const int out_slot = out_open ? static_cast<int>(count) : -1;
        if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
        const int err_slot = err_open ? static_cast<int>(count) : -1;
        if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
        const int pid_slot = !exited && pidfd.get() >= 0 ? static_cast<int>(count) : -1;
        if (pid_slot >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
        // Without a process descriptor the exit is noticed on a short tick.
        const int wait_ms =
            static_cast<int>(pidfd.get() >= 0 || exited ? left.count() : std::min<long>(left.count(), 20));
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) return end_group(std::strerror(errno));

        auto drain = [&](int slot, int fd, bool& open, auto&& keep) -> bool {
            if (slot < 0 || (fds[slot].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) return true;
            if (n <= 0) {
                open = false;
                return true;
            }
            return keep(std::string_view(buffer, static_cast<std::size_t>(n)));
        };
        const bool out_ok = drain(out_slot, out_read.get(), out_open, [&](std::string_view chunk) {
            if (captured.out.size() + chunk.size() > OUTPUT_CAP) return false;
            captured.out.append(chunk);
            return true;
        });
        const bool err_ok = drain(err_slot, err_read.get(), err_open, [&](std::string_view chunk) {
            if (captured.err.size() + chunk.size() > OUTPUT_CAP) return false;
            captured.err.append(chunk);
            return true;
        });
        ::explicit_bzero(buffer, sizeof buffer);
        if (!out_ok || !err_ok) {
            return end_group("the command wrote more than " + std::to_string(OUTPUT_CAP) +
                             " bytes; its process group was ended");
        }
        if (!exited) exited = child_exited(pid);
    }
    captured.status = reap(pid);
    return captured;
}

Task<tl::expected<Captured, std::string>> run_task(std::string command, std::chrono::milliseconds limit) {
    co_return run_command(command, limit);
}

CredentialsError provider_error(std::string text) {
    return CredentialsError::provider_error(BoxError::from_message(std::move(text)));
}

Task<tl::expected<Credentials, CredentialsError>> provide(CommandWithSensitiveArgs command,
                                                          std::optional<std::string> profile_account_id,
                                                          std::chrono::milliseconds limit) {
    QEL_DEBUG(TARGET, "loading credentials from external process", tracing::text("command", command.redacted()));
    tl::expected<Captured, std::string> ran = tl::unexpected(std::string());
    try {
        auto work = asio::co_spawn(qel_wrenfold_runtime::client::dns::blocking_pool().get_executor(),
                                   run_task(std::string(command.unredacted()), limit),
                                   asio::use_awaitable_t<qel_wrenfold_async::Executor>{});
        ran = co_await std::move(work);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        ran = tl::unexpected(std::string(EXTERNAL_PROCESS_ERROR) + e.what());
    } catch (const std::exception& e) {
        ran = tl::unexpected(std::string(EXTERNAL_PROCESS_ERROR) + e.what());
    }
    if (!ran) co_return tl::unexpected(provider_error(std::move(ran.error())));

    QEL_TRACE(TARGET, "executed command (unredacted)", tracing::text("command", fmt::debug_string(command)),
              tracing::text("status", "ExitStatus(" + status_text(ran->status) + ")"));
    using qel_wrenfold_json::escape::is_valid_utf8;
    if (!(WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0)) {
        const std::string err = is_valid_utf8(ran->err) ? ran->err : "could not decode stderr as UTF-8";
        co_return tl::unexpected(provider_error("Error retrieving credentials: external process exited with code " +
                                                status_text(ran->status) + ". Stderr: " + err));
    }
    const std::string_view output = ran->out.expose();
    if (!is_valid_utf8(output)) {
        co_return tl::unexpected(provider_error(std::string(EXTERNAL_PROCESS_ERROR) +
                                                "could not decode output as UTF-8: invalid utf-8 sequence"));
    }
    auto credentials = parse_credential_process_output(output, profile_account_id);
    if (!credentials) {
        co_return tl::unexpected(
            provider_error("Error retrieving credentials from external process, could not parse response: " +
                           fmt::display_string(credentials.error())));
    }
    credentials->get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsProcess);
    co_return std::move(*credentials);
}

}  // namespace

tl::expected<Credentials, CredentialsDocumentError> parse_credential_process_output(
    std::string_view output, const std::optional<std::string>& profile_account_id) {
    ProcessOutputMembers members;
    if (profile_account_id) {
        members.account_id = json_credentials::DocText::borrowed(*profile_account_id);
    }
    if (auto read = json_credentials::read_process_output_members(output, members); !read)
        return tl::unexpected(std::move(read.error()));
    if (!members.version) return tl::unexpected(CredentialsDocumentError::missing_field("Version"));
    if (*members.version != 1) {
        return tl::unexpected(CredentialsDocumentError::invalid_field(
            "version", BoxError::from_message("unknown version number: " + std::to_string(*members.version))));
    }
    if (!members.access_key_id) return tl::unexpected(CredentialsDocumentError::missing_field("AccessKeyId"));
    if (!members.secret_access_key) return tl::unexpected(CredentialsDocumentError::missing_field("SecretAccessKey"));

    auto builder = Credentials::builder();
    builder.access_key_id(members.access_key_id->view())
        .secret_access_key(members.secret_access_key->view())
        .provider_name("CredentialProcess");
    if (members.session_token) builder.session_token(members.session_token->view());
    if (members.account_id) builder.account_id(members.account_id->view());
    if (!members.expiration) {
        QEL_DEBUG(TARGET,
                  "no expiration provided for credentials provider credentials. these credentials will never be "
                  "refreshed.");
    } else {
        using qel_wrenfold_types::date_time::DateTime;
        using qel_wrenfold_types::date_time::DateTimeFormat;
        auto parsed = DateTime::from_str(members.expiration->view(), DateTimeFormat::Rfc3339WithOffset);
        if (!parsed)
            return tl::unexpected(CredentialsDocumentError::invalid_field("Expiration", std::move(parsed.error())));
        auto at = parsed->to_system_time();
        if (!at) return tl::unexpected(CredentialsDocumentError::invalid_field("Expiration", std::move(at.error())));
        builder.expiry(*at);
    }
    return builder.build();
}

ProvideCredentials CredentialProcessProvider::provide_credentials() const {
    return ProvideCredentials::later(provide(m_command, m_profile_account_id, m_time_limit));
}

fmt::FmtResult CredentialProcessProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("CredentialProcessProvider")
        .field("command", m_command)
        .field("profile_account_id", m_profile_account_id)
        .finish();
}

}  // namespace qel_config::credential_process
