#pragma once

// Servers nobody here wrote, run as child processes for tests and benchmarks: each listens on
// 127.0.0.1, is given bounded time, and is stopped (and reaped) when its object goes, or when the
// process that started it ends. Files they need live in a temporary directory removed with it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qel_wrenfold_http_client::test {

/** A temporary directory, removed with everything in it. */
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return m_path; }
    /** Writes `content` to the file `name` in the directory; its path. */
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

/** A child process with its output in a file; stopped with SIGTERM (then SIGKILL) and reaped on destruction. */
class PeerProcess final {
public:
    /** Starts `argv` (argv[0] is looked up in PATH) in `directory`. */
    PeerProcess(std::vector<std::string> argv, const std::filesystem::path& directory);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    /** Whether it has exited (reaped here). */
    bool exited();
    /** What it wrote to stdout and stderr so far. */
    std::string output() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::filesystem::path m_output;
};

/** A server process and the port it listens on. */
struct Peer {
    std::unique_ptr<PeerProcess> process;
    std::uint16_t port = 0;
    std::string uri(const std::string& path = "/") const { return "https://127.0.0.1:" + std::to_string(port) + path; }
};

/** Starts a server that reports its own port on its output (`pattern`'s first group). */
Peer start_reporting(const TempDir& dir, std::vector<std::string> argv, const std::regex& pattern);

/**
 * Starts a server on a port picked here; `argv_for` builds its command line. Another process may
 * take the port first, so a server that exits at once is tried again on another.
 */
Peer start_on_free_port(const TempDir& dir, const std::function<std::vector<std::string>(std::uint16_t)>& argv_for);

/** The installed `name`; one that is missing is an error that says how to install it. */
std::string program(const std::string& name);

/** A port on 127.0.0.1 that was free a moment ago. */
std::uint16_t free_port();

/** Whether something accepts TCP connections on 127.0.0.1:`port`. */
bool accepts(std::uint16_t port);

/** Where `program` is installed: on the PATH or in the system's sbin directories. */
std::optional<std::string> find_program(const std::string& program);

}  // namespace qel_wrenfold_http_client::test
