#pragma once

// Servers nobody here wrote, run as child processes for tests: each listens on 127.0.0.1, is given
// bounded time, and is stopped (and reaped) when its object goes. Files they need live in a
// temporary directory removed with it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

/** A port on 127.0.0.1 that was free a moment ago. */
std::uint16_t free_port();

/** Whether something accepts TCP connections on 127.0.0.1:`port`. */
bool accepts(std::uint16_t port);

/** Where `program` is installed: on the PATH or in the system's sbin directories. */
std::optional<std::string> find_program(const std::string& program);

}  // namespace qel_wrenfold_http_client::test
