/*
 * Runs third-party servers as child processes for tests. TempDir holds their files, and
 * PeerProcess forks and execs one with stdout and stderr sent to a file in that directory.
 * start_reporting and start_on_free_port wait until the server is usable and return it with its
 * port. Readiness is polled with eventually: either by searching the output for a reported port,
 * or by connecting to a port chosen by free_port. A PeerProcess reaps its child once, and exited
 * records that, so the destructor neither signals nor waits again.
 */
#include "real_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "varnhold_test/eventually.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string.
    std::string pattern = (std::filesystem::temp_directory_path() / "varnhold-peer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const auto file = m_path / name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    // The stream state is checked after the write, so a file that could not be opened or written
    // raises an exception rather than being left empty.
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file.string();
}

namespace {
// Numbers the output files so two processes of the same program in one directory get distinct
// files, e.g. output-0-openssl.txt then output-1-openssl.txt.
std::atomic<int> next_output{0};
}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::filesystem::path& directory)
    : m_output(directory / ("output-" + std::to_string(next_output++) + "-" +
                            std::filesystem::path(argv.front()).filename().string() + ".txt")) {
    // The argument array and the strings are prepared before fork, so the child only makes system
    // calls on memory that already exists.
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string output = m_output.string();
    const std::string cwd = directory.string();
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // The child: its own process group, output to the file, nothing else inherited; it ends
        // with the process that started it, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        // Both descriptors are opened close-on-exec, so only their dup2 copies on 0, 1 and 2
        // survive execvp.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Exit status 127 from the child marks a failed setup or exec; the parent sees it only as
        // an early exit.
        if (fd < 0 || null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

PeerProcess::~PeerProcess() {
    // A child already reaped by exited() is not signalled again, since its pid may by then belong
    // to another process.
    if (m_reaped) return;
    ::kill(m_pid, SIGTERM);
    // SIGTERM gets five seconds; a child still running after that is killed and then waited for
    // without a time limit.
    if (!varnhold_test::eventually([&] { return exited(); }, std::chrono::seconds(5))) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool PeerProcess::exited() {
    if (m_reaped) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so only a return equal to the
    // pid marks it reaped.
    m_reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    return m_reaped;
}

std::string PeerProcess::output() const {
    std::ifstream in(m_output, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Peer start_reporting(const TempDir& dir, std::vector<std::string> argv, const std::regex& pattern) {
    Peer peer{std::make_unique<PeerProcess>(std::move(argv), dir.path())};
    std::smatch found;
    std::string output;
    const bool reported = varnhold_test::eventually([&] {
        // The output is reread on each poll. A match ends the wait; a process that exited without
        // one also ends it, with found left empty.
        output = peer.process->output();
        return std::regex_search(output, found, pattern) || peer.process->exited();
    });
    if (!reported || found.empty()) throw std::runtime_error("server did not start: " + output);
    peer.port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
    return peer;
}

Peer start_on_free_port(const TempDir& dir, const std::function<std::vector<std::string>(std::uint16_t)>& argv_for) {
    std::string output;
    // Up to five tries, each on a newly picked port. Success needs the port to accept connections
    // and the process to be still running; a server whose port was taken meanwhile exits, and the
    // next try begins.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Peer peer;
        peer.port = free_port();
        peer.process = std::make_unique<PeerProcess>(argv_for(peer.port), dir.path());
        if (varnhold_test::eventually([&] { return accepts(peer.port) || peer.process->exited(); }) &&
            !peer.process->exited()) {
            return peer;
        }
        // Only the output of the last failed attempt goes into the error.
        output = peer.process->output();
    }
    throw std::runtime_error("server did not start: " + output);
}

std::string program(const std::string& name) {
    auto found = find_program(name);
    if (!found) throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
    return *found;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(listen_loopback(port));
    return port;
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A completed connect to loopback means something is listening on the port.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::optional<std::string> find_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin:/bin, and the sbin directories are appended in either
    // case.
    std::stringstream dirs(std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto file = std::filesystem::path(dir) / program;
        // Empty entries are skipped, so an empty PATH component never resolves to the current
        // directory; the first executable match wins.
        if (!dir.empty() && ::access(file.c_str(), X_OK) == 0) return file.string();
    }
    return std::nullopt;
}

}  // namespace qel_wrenfold_http_client::test
