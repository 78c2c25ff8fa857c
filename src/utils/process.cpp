/*
 * Starts child programs with posix_spawn in four modes: output captured with an optional deadline
 * (`run`), own streams inherited, detached in a new session, and fire-and-forget with a background
 * reaper. Every child that some thread still waits for is held in a process-wide pid registry
 * through the RAII `TrackedChild`, so `kill_tracked_children` can SIGKILL them on exit. Errors are
 * returned as text built by `os_error_text`.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <cstring>
#include <thread>

// Children get the live `environ`, so a PATH set earlier with setenv (as `import_login_shell_path`
// does) reaches them.
extern char** environ;

namespace varnhold::utils {

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r answers a pointer that may not be `buf`.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// The null-terminated argument vector of a program and its arguments, as exec wants it.
std::vector<char*> argument_vector(const std::string& program, const std::vector<std::string>& args) {
    // The pointers point into `program` and `args`, so the vector is valid only while those
    // strings live unchanged. The spawn functions do not write through them despite the non-const
    // type. The trailing null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The children that are running right now, so that an exit can end them.
struct ChildRegistry {
    std::mutex mutex;
    std::set<pid_t> pids;
};

// Never destroyed: a detached reaper thread may still register or forget its child while the
// process runs its static destructors on the way out.
ChildRegistry& children() {
    static auto* const registry = new ChildRegistry;
    return *registry;
}

// Keeps `pid` in the registry for the lifetime of the guard. Each waiter declares one before its
// wait, so the pid stays listed until that scope ends.
struct TrackedChild {
    pid_t pid;
    explicit TrackedChild(pid_t p) : pid(p) {
        auto& registry = children();
        std::lock_guard lock(registry.mutex);
        registry.pids.insert(pid);
    }
    ~TrackedChild() {
        auto& registry = children();
        std::lock_guard lock(registry.mutex);
        registry.pids.erase(pid);
    }
};

// Owns one descriptor. `reset` lets the parent close its pipe write ends early, while the
// destructor covers every early return.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

tl::expected<ProcessOutput, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                             std::optional<std::chrono::milliseconds> time_limit) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of the exec'd program, and out of any other child spawned
    // concurrently, which could otherwise hold a write end open and delay EOF. Each pair is
    // wrapped at once, so an early return closes what was opened.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(os_error_text(errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The dup2 copies on 1 and 2 carry no close-on-exec flag, so they are the only pipe ends the
    // program keeps.
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

    std::vector<char*> argv = argument_vector(program, args);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Only a time-limited child gets its own session, which makes it a group leader that
    // `kill(-pid, …)` can end together with its descendants.
    if (time_limit) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    // posix_spawnp searches PATH and reports failure through its return value, not errno.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return tl::unexpected(os_error_text(rc));
    const TrackedChild tracked(pid);
    // The parent must drop its write ends, or the reads below would never see EOF because the
    // parent itself would still count as a writer.
    out_w.reset();
    err_w.reset();

    ProcessOutput result;
    // The two arrays share one index: 0 is standard output, 1 is standard error. `open_count`
    // counts the pipes not yet at EOF.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_count = 2;
    char buf[8192];
    const auto deadline = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
    bool timed_out = false;
    while (open_count > 0) {
        int wait_ms = -1;
        if (time_limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            // duration_cast truncates, so the extra millisecond keeps poll from waking before the
            // deadline. For example, 1.5 ms left becomes 1 and then a 2 ms wait.
            wait_ms = static_cast<int>(left.count()) + 1;
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            // Any other poll error stops reading; the wait below still reaps the child.
            break;
        }
        if (ready == 0) continue;
        for (int k = 0; k < 2; ++k) {
            // A negative fd is ignored by poll, so finished entries stay in the array. The
            // descriptor itself is still owned and closed by `out_r` or `err_r`.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    if (time_limit && !timed_out) {
        // The pipes closed; the program itself must still end within the limit.
        while (true) {
            // Polled with WNOHANG every 10 ms, because the program may close its outputs and keep
            // running.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) return tl::unexpected(os_error_text(errno));
            if (std::chrono::steady_clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            ::usleep(10'000);
        }
        if (!timed_out) {
            // `exit_code` is set only for a normal exit, so death by a signal leaves it empty and
            // `success()` false.
            if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
            return result;
        }
    }
    if (timed_out) {
        // The program leads its own session and process group: end it with everything it started.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    // Reaps the child so no zombie remains. Without a limit, this is the only wait. After a
    // SIGKILL it returns promptly.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(os_error_text(errno));
    }
    // Output read before the timeout is discarded.
    if (timed_out)
        return tl::unexpected("the program did not finish within " + std::to_string(time_limit->count()) + " ms");
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace

tl::expected<ProcessOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args) {
    return run(program, args, std::nullopt);
}

tl::expected<ProcessOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds time_limit) {
    return run(program, args, time_limit);
}

std::optional<std::filesystem::path> current_executable() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink does not null-terminate. A result filling the whole buffer may be truncated, so any
    // path of 4096 bytes or more gives nullopt.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

tl::expected<void, std::string> run_program_inheriting(const std::string& program,
                                                       const std::vector<std::string>& args) {
    std::vector<char*> argv = argument_vector(program, args);
    pid_t pid = -1;
    // With no file actions or attributes, the child shares this process's streams and process
    // group. The status is collected only to reap the child.
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return tl::unexpected(os_error_text(rc));
    const TrackedChild tracked(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return tl::unexpected(os_error_text(errno));
    }
    return {};
}

void kill_tracked_children() {
    auto& registry = children();
    std::lock_guard lock(registry.mutex);
    // Only signals the children while holding the registry mutex. Their entries stay until each
    // waiter's `TrackedChild` removes them.
    for (pid_t pid : registry.pids) ::kill(pid, SIGKILL);
}

tl::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv = argument_vector(program, args);
    // A session of its own, so the new process outlives this one and its terminal.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // Plain posix_spawn does no PATH search, so `program` must be a path. The child's pid is not
    // registered or waited for here.
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return tl::unexpected(os_error_text(rc));
    return {};
}

tl::expected<void, std::string> start_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv = argument_vector(program, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return tl::unexpected(os_error_text(rc));
    // Nobody waits for the program, so a thread of its own reaps it when it ends; until then an
    // exit ends it with the other children.
    std::thread([pid] {
        const TrackedChild tracked(pid);
        int status = 0;
        // Retries only on EINTR; any other error ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace varnhold::utils
