#include "qel_config/credential_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_json/escape.h"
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
using qel_wrenfold_async::Duration;
using qel_wrenfold_async::Executor;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;
using qel_wrenfold_async::rt::sleep::SharedAsyncSleep;
using qel_wrenfold_async::time::SharedTimeSource;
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
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return m_fd; }
    /** Hands the descriptor over; this one is empty afterwards. */
    int release() noexcept { return std::exchange(m_fd, -1); }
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

int reap_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

/** A started command: the shell's process id (also its group's), and the read ends of its output pipes. */
struct Spawned {
    pid_t pid = -1;
    Fd out;
    Fd err;
};

/** Starts the command through /bin/sh in a process group of its own, standard input from /dev/null. */
tl::expected<Spawned, std::string> spawn(const std::string& command) {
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
    Spawned out;
    out.pid = pid;
    out.out = std::move(out_read);
    out.err = std::move(err_read);
    return out;
}

/**
 * A running command, waited for on the run loop of its request: its output pipes are read as they
 * fill and its exit is noticed through its process descriptor, so a command holds up nothing but
 * its own request (no thread waits for it). Without a process descriptor the exit is noticed on a
 * short timer.
 */
class Child final : public std::enable_shared_from_this<Child> {
public:
    Child(const Executor& executor, Spawned spawned)
        : m_executor(executor),
          m_pid(spawned.pid),
          m_out(executor, spawned.out.release()),
          m_err(executor, spawned.err.release()) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd >= 0) m_pidfd.emplace(executor, pidfd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Reached unreaped only when its run loop went away first: nothing is left to wait for it.
    ~Child() {
        if (m_reaped) return;
        end_group();
        int status = 0;
        ::waitpid(m_pid, &status, WNOHANG);
    }

    /** Reads both pipes to their end, then waits for the exit (without reaping). */
    Task<void> collect() {
        auto self = shared_from_this();
        auto both = asio::experimental::make_parallel_group(
                        asio::co_spawn(m_executor, read_to_end(self, m_out, m_captured.out), asio::deferred),
                        asio::co_spawn(m_executor, read_to_end(self, m_err, m_captured.err), asio::deferred))
                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable_t<Executor>{});
        auto [order, out_error, err_error] = co_await std::move(both);
        (void)order;
        if (out_error) std::rethrow_exception(out_error);
        if (err_error) std::rethrow_exception(err_error);
        co_await exited();
    }

    /** Completes once the process has exited; it stays a zombie, reserving its group's id, until reaped. */
    Task<void> exited() {
        if (m_pidfd) {
            // A process descriptor becomes readable when its process exits.
            co_await m_pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable_t<Executor>{});
            co_return;
        }
        asio::steady_timer tick(m_executor);
        while (!child_exited(m_pid)) {
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(asio::use_awaitable_t<Executor>{});
        }
    }

    /** Ends the command and whatever it started. Only before reaping: the id is still reserved then. */
    void end_group() noexcept { ::kill(-m_pid, SIGKILL); }

    /** The exit status and the output, once it has exited. */
    Captured reap() {
        m_captured.status = reap_status(m_pid);
        m_reaped = true;
        m_pidfd.reset();
        return std::move(m_captured);
    }
    bool reaped() const noexcept { return m_reaped; }
    bool overflowed() const noexcept { return m_overflowed.load(); }

    /** Stops reading: the command sees its pipes closed when it writes again. */
    void close_pipes() {
        boost::system::error_code ignored;
        m_out.close(ignored);
        m_err.close(ignored);
    }

    const Executor& executor() const noexcept { return m_executor; }

private:
    // Keeps what the pipe delivers up to the cap; more ends the command's group, whose end closes
    // the other pipe too.
    template <class Text>
    static Task<void> read_to_end(std::shared_ptr<Child> self, asio::posix::stream_descriptor& pipe, Text& into) {
        std::array<char, 16384> buffer;
        while (true) {
            auto [ec, n] =
                co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable_t<Executor>{}));
            const std::string_view chunk(buffer.data(), n);
            const bool fits = into.size() + chunk.size() <= OUTPUT_CAP;
            if (fits) into.append(chunk);
            ::explicit_bzero(buffer.data(), buffer.size());
            if (!fits) {
                self->m_overflowed = true;
                self->end_group();
                co_return;
            }
            // The end of the output, a failed read, or the request given up.
            if (ec) co_return;
        }
    }

    Executor m_executor;
    pid_t m_pid;
    asio::posix::stream_descriptor m_out;
    asio::posix::stream_descriptor m_err;
    std::optional<asio::posix::stream_descriptor> m_pidfd;
    Captured m_captured;
    // Set by either pipe's reader, which may run on different threads of the run loop.
    std::atomic<bool> m_overflowed{false};
    bool m_reaped = false;
};

// Waits for `step` of `child` for at most `limit`; when the time runs out first, ends the child's
// group and waits for its exit. Whether `step` finished in time.
Task<bool> within(Child& child, Duration limit, SharedAsyncSleep& sleep, Task<void> step) {
    auto limited = qel_wrenfold_async::future::timeout::timeout(sleep.get(), limit, std::move(step));
    auto finished = co_await std::move(limited);
    if (finished) co_return true;
    child.end_group();
    co_await child.exited();
    co_return false;
}

// A command whose request was given up runs on until its time runs out (its pipes closed), and its
// group is ended then; then it is reaped.
Task<void> reap_in_time(std::shared_ptr<Child> child, Duration left, SharedAsyncSleep sleep) {
    try {
        auto waiting = within(*child, left, sleep, child->exited());
        co_await std::move(waiting);
        child->reap();
    } catch (...) {
        // The run loop is going away: the child's own destructor ends it.
    }
}

/** Runs the command until it exits and both pipes end, within `limit` counted from now. */
Task<tl::expected<Captured, std::string>> run_command(std::string command, std::chrono::milliseconds limit,
                                                      SharedTimeSource time_source, SharedAsyncSleep sleep) {
    const Executor executor = co_await asio::this_coro::executor;
    const SystemTime deadline = time_source.now() + limit;
    auto spawned = spawn(command);
    if (!spawned) co_return tl::unexpected(std::move(spawned.error()));
    auto child = std::make_shared<Child>(executor, std::move(*spawned));

    // Given up before the command was reaped (the request was abandoned): a task of its own on this
    // run loop sees the command to its end. It has no result to report, so nothing is lost by
    // leaving it unawaited.
    struct Handover {
        std::shared_ptr<Child>& child;
        const SystemTime& deadline;
        SharedTimeSource& time_source;
        SharedAsyncSleep& sleep;
        ~Handover() {
            if (child->reaped()) return;
            try {
                child->close_pipes();
                const Duration left =
                    std::max(Duration::zero(), std::chrono::duration_cast<Duration>(deadline - time_source.now()));
                asio::co_spawn(child->executor(), reap_in_time(child, left, sleep), asio::detached);
            } catch (...) {
                // No room to start the task: the child's destructor ends the command.
            }
        }
    } handover{child, deadline, time_source, sleep};

    auto collecting = within(*child, limit, sleep, child->collect());
    const bool collected = co_await std::move(collecting);
    if (!collected) {
        child->reap();
        co_return tl::unexpected(std::string(EXTERNAL_PROCESS_ERROR) + "the command did not finish within " +
                                 std::to_string(limit.count()) + " ms; its process group was ended");
    }
    Captured captured = child->reap();
    if (child->overflowed()) {
        co_return tl::unexpected(std::string(EXTERNAL_PROCESS_ERROR) + "the command wrote more than " +
                                 std::to_string(OUTPUT_CAP) + " bytes; its process group was ended");
    }
    co_return captured;
}

CredentialsError provider_error(std::string text) {
    return CredentialsError::provider_error(BoxError::from_message(std::move(text)));
}

Task<tl::expected<Credentials, CredentialsError>> provide(CommandWithSensitiveArgs command,
                                                          std::optional<std::string> profile_account_id,
                                                          std::chrono::milliseconds limit, SharedTimeSource time_source,
                                                          SharedAsyncSleep sleep) {
    QEL_DEBUG(TARGET, "loading credentials from external process", tracing::text("command", command.redacted()));
    tl::expected<Captured, std::string> ran = tl::unexpected(std::string());
    try {
        auto work = run_command(std::string(command.unredacted()), limit, std::move(time_source), std::move(sleep));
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
    return ProvideCredentials::later(provide(m_command, m_profile_account_id, m_time_limit, m_time_source, m_sleep));
}

fmt::FmtResult CredentialProcessProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("CredentialProcessProvider")
        .field("command", m_command)
        .field("profile_account_id", m_profile_account_id)
        .finish();
}

}  // namespace qel_config::credential_process
