/*
 * Sends commands between instances over one Unix socket per profile. The socket file is named by
 * the SHA-1 hex of the profile inside the handler's socket directory. start_listener binds it and
 * detaches a thread running listener_loop; send_command, from another instance, connects, writes
 * one JSON line and closes. IPCCommand serializes and parses the Logout and BringToForeground
 * commands. The listener reads one line per connection, checks that the peer has the same uid, and
 * dispatches to a shared CommandTarget. stop_listener shares a Shutdown object with that thread:
 * it sets stopping, writes the stop line to its own socket, then sets message so the thread
 * returns.
 */
#include "protocol/mod.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "logging.h"
#include "utils/exit_utilities.h"
#include "utils/process.h"
#include "utils/sha1.h"
#include "utils/text.h"

namespace varnhold::protocol {

namespace json = utils::json;

namespace {

constexpr std::string_view k_target = "varnhold::protocol";
// Honoured only while Shutdown::stopping is set; at any other time this text is parsed as JSON
// like any other line.
constexpr std::string_view k_stop_line = "abcdefgh";
// Upper bound on one command line, line feed included.
constexpr std::size_t k_max_line = 64 * 1024;

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The path must leave room for the terminating NUL, which the zero-initialized address supplies.
// Linux's 108-byte sun_path allows at most 107 bytes.
tl::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return tl::unexpected("socket path too long for a Unix socket (" + std::to_string(path.size()) +
                              " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + "): " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Writes all bytes, retrying interrupted and partial writes.
tl::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(utils::os_error_text(errno));
        }
        // A zero return is treated as failure so the loop cannot spin.
        if (n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Owns one descriptor; setting fd to -1 gives up ownership without closing.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

tl::expected<int, std::string> connect_to(const std::string& path) {
    auto addr = socket_address(path);
    if (!addr) return tl::unexpected(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(utils::os_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        // errno is saved before close, which may overwrite it.
        const int e = errno;
        ::close(fd);
        return tl::unexpected(utils::os_error_text(e));
    }
    return fd;
}

// Removes the last character (one UTF-8 sequence) of the line, whatever it is.
void drop_last_character(std::string& line) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. "ab€" (E2 82 AC) loses all
    // three bytes and becomes "ab"; a trailing line feed is one byte.
    if (line.empty()) return;
    std::size_t i = line.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) --i;
    line.erase(i);
}

}  // namespace

// The listener's shutdown channel, and the flag that tells it the stop line is its own.
struct IPCProtocolHandler::Shutdown {
    std::mutex mutex;
    std::condition_variable cv;
    // Read by the listener through is_stopping, under the same mutex.
    bool stopping = false;  // set by stop_listener before it writes the stop line
    bool message = false;   // the shutdown message itself

    bool is_stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    void wait_for_message() {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and a notify that arrives before the wait begins.
        cv.wait(lock, [&] { return message; });
    }
};

std::string redacted_for_log(const utils::Url& url) {
    // Rebuilt from scheme, host and path only, so userinfo, port and fragment are dropped. A "?"
    // is appended even when there are no query pairs.
    std::string text = url.scheme() + "://" + std::string(url.host().value_or("")) + url.path() + "?";
    bool first = true;
    for (const auto& [key, value] : url.query_pairs()) {
        if (!first) text.push_back('&');
        first = false;
        text += key + "=xxxx";
    }
    // Parsed back, so the text is written as every other URL is.
    auto parsed = utils::Url::parse(text);
    // When the rebuilt text does not parse, it is returned unnormalized.
    return parsed ? parsed->href() : text;
}

// Writes "Logout" as a bare string, otherwise a one-member object. The url carries the full href,
// unredacted, or null when absent.
std::string IPCCommand::to_json() const {
    if (std::holds_alternative<Logout>(value)) return "\"Logout\"";
    const auto& b = std::get<BringToForeground>(value);
    std::string out = "{\"BringToForeground\":{\"url\":";
    if (b.url)
        json::append_quoted(out, b.url->href());
    else
        out += "null";
    out += ",\"minimize_after_login\":";
    out += b.minimize_after_login ? "true" : "false";
    out += "}}";
    return out;
}

// Meant for logs, so the URL goes through redacted_for_log.
std::string IPCCommand::debug() const {
    if (std::holds_alternative<Logout>(value)) return "Logout";
    const auto& b = std::get<BringToForeground>(value);
    return "BringToForeground { url: " +
           (b.url ? "Some(" + debug_quoted(redacted_for_log(*b.url)) + ")" : std::string("None")) +
           ", minimize_after_login: " + (b.minimize_after_login ? "true" : "false") + " }";
}

// Accepts a bare "Logout" string or an object with exactly one member naming the variant.
// BringToForeground given as a bare string, an empty object, or a second member is refused.
tl::expected<IPCCommand, json::ReadError> IPCCommand::from_json(std::string_view text) {
    json::Reader reader(text);
    const int c = reader.peek_char();
    IPCCommand command{Logout{}};
    const std::string variants = "expected `Logout` or `BringToForeground`";
    if (c == '"') {
        auto name = reader.read_string();
        if (!name) return tl::unexpected(name.error());
        if (*name == "BringToForeground")
            return tl::unexpected(reader.custom("invalid type: unit variant, expected struct variant"));
        if (*name != "Logout") return tl::unexpected(reader.custom("unknown variant `" + *name + "`, " + variants));
    } else if (c == '{') {
        bool seen = false;
        auto read = reader.read_map([&](std::string key, json::Reader& r) -> json::Read<void> {
            if (seen) return tl::unexpected(r.custom("expected a single variant, found another member `" + key + "`"));
            seen = true;
            if (key == "Logout") return r.read_unit();
            if (key != "BringToForeground")
                return tl::unexpected(r.custom("unknown variant `" + key + "`, " + variants));
            BringToForeground b;
            const std::array<json::Reader::Field, 2> fields{{
                {"url", true, false,
                 [&](json::Reader& rr) -> json::Read<void> {
                     // A null url leaves b.url empty; otherwise it must be a string that parses as
                     // a URL.
                     auto is_null = rr.take_null();
                     if (!is_null) return tl::unexpected(is_null.error());
                     if (*is_null) return {};
                     auto text = rr.read_string("a URL");
                     if (!text) return tl::unexpected(text.error());
                     auto url = utils::Url::parse(*text);
                     if (!url) return tl::unexpected(rr.custom(url.error()));
                     b.url = std::move(*url);
                     return {};
                 }},
                {"minimize_after_login", false, false, json::into(b.minimize_after_login)},
            }};
            if (auto s = r.read_struct("variant IPCCommand::BringToForeground", fields); !s) return s;
            // Assigned only after every field has been read, so a failed read leaves command as
            // Logout, and that value is never returned.
            command.value = std::move(b);
            return {};
        });
        if (!read) return tl::unexpected(read.error());
        if (!seen) return tl::unexpected(reader.custom("expected a variant, found an empty map"));
    } else {
        // Anything else: the reader's own error is used when reading a string fails, otherwise a
        // generic one.
        auto s = reader.read_string("enum IPCCommand");
        return tl::unexpected(s ? reader.custom("expected enum IPCCommand") : s.error());
    }
    // Refuses trailing content after the value.
    if (auto end = reader.finish(); !end) return tl::unexpected(end.error());
    return command;
}

IPCProtocolHandler::IPCProtocolHandler(std::filesystem::path socket_dir) : m_socket_dir(std::move(socket_dir)) {}

// The socket file is removed only while a profile is being listened to.
IPCProtocolHandler::~IPCProtocolHandler() { cleanup_socket(); }

void IPCProtocolHandler::cleanup_socket() {
    if (!m_listening_profile) return;
    std::error_code ec;
    // A missing file is not reported here: remove with an error_code leaves ec clear when nothing
    // exists.
    std::filesystem::remove(socket_path(*m_listening_profile), ec);
    if (ec) logging::report_error("Error cleaning up socket: ", utils::os_error_text(ec.value()));
}

std::string IPCProtocolHandler::socket_path(std::string_view profile) const {
    // The hex digest has a fixed length, so any profile text gives a valid file name, and the path
    // length depends only on the directory.
    return (m_socket_dir / utils::sha1_hex(profile)).string();
}

tl::expected<void, std::string> IPCProtocolHandler::send_command(std::string_view profile,
                                                                 const IPCCommand& command) const {
    const std::string path = socket_path(profile);
    logging::info(k_target, "Connecting to socket path: " + path + " to send command " + command.debug());
    auto fd = connect_to(path);
    if (!fd) return tl::unexpected(fd.error());
    Fd conn(*fd);
    if (auto w = write_all(conn.fd, command.to_json()); !w) return w;
    // The line feed ends the line that read_line waits for; conn closes the connection on return.
    return write_all(conn.fd, "\n");
}

bool IPCProtocolHandler::send_logout(std::string_view profile) const {
    // The error text is discarded; only success is reported.
    return send_command(profile, IPCCommand{IPCCommand::Logout{}}).has_value();
}

bool IPCProtocolHandler::send_bring_to_foreground(std::string_view profile, std::optional<utils::Url> url,
                                                  bool minimize_after_login) const {
    return send_command(profile, IPCCommand{IPCCommand::BringToForeground{std::move(url), minimize_after_login}})
        .has_value();
}

ParsedUri IPCProtocolHandler::parse_uri_string(std::string_view text) const {
    if (!m_scheme) utils::fatal_error("parse_uri_string must be called after register");
    const Unrecognized unrecognized{std::string(text)};
    // A textual prefix test only; the full parse below decides the rest.
    if (!text.starts_with(*m_scheme)) {
        logging::warn(k_target, "Unknown scheme");
        return unrecognized;
    }
    auto url = utils::Url::parse(text);
    // Only host "launch" is accepted, with no user name, password or port.
    if (!url || url->host() != "launch" || !url->username().empty() || !url->password().empty() || url->port())
        return unrecognized;
    std::map<std::string, std::string> pairs;
    for (auto& [key, value] : url->query_pairs()) pairs[key] = value;
    // Keys are collected in a map, so a repeated key keeps its last value.
    // "?profile=a&profile=b&url=…" still has two keys and yields profile "b".
    if (pairs.size() != 2 || !pairs.contains("profile") || !pairs.contains("url")) return unrecognized;
    auto start = utils::Url::parse(pairs["url"]);
    if (!start) return unrecognized;
    return LaunchRequest{pairs["profile"], std::move(*start)};
}

namespace {

// Reads one line (through the first line feed, or to the end of the stream) within the time limit.
tl::expected<std::string, std::string> read_line(int fd, std::string& line) {
    char c;
    while (line.size() < k_max_line) {
        // Reads one byte at a time so that nothing after the line feed is consumed from the
        // connection.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN here comes from the SO_RCVTIMEO set by listener_loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return tl::unexpected(std::string("timed out waiting for the command"));
            return tl::unexpected(utils::os_error_text(errno));
        }
        line.push_back(c);
        if (c == '\n') break;
    }
    // A line of exactly k_max_line bytes that ends in a line feed is accepted.
    if (line.size() >= k_max_line && line.back() != '\n') return tl::unexpected(std::string("command line too long"));
    if (!utils::is_valid_utf8(line)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

void listener_loop(int listen_fd, std::string profile, std::shared_ptr<CommandTarget> target,
                   std::shared_ptr<IPCProtocolHandler::Shutdown> shutdown, std::chrono::milliseconds read_timeout) {
    // Connections are served one at a time, so a slow client delays the next for up to
    // read_timeout.
    Fd listener(listen_fd);
    while (true) {
        const int conn_fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Any accept error other than EINTR or ECONNABORTED ends the program.
            utils::fatal_error("accepting a connection on the instance socket failed: " + utils::os_error_text(errno));
        }
        Fd conn(conn_fd);

        // Only processes of the same user may command this instance.
        ucred peer{};
        socklen_t peer_len = sizeof peer;
        // SO_PEERCRED gives the connecting process's uid. On refusal, continue lets conn close the
        // connection.
        if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
            logging::warn(k_target, "Refusing a connection from another user on the instance socket");
            continue;
        }
        // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
        timeval timeout{static_cast<time_t>(read_timeout.count() / 1000),
                        static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000)};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        std::string line;
        if (auto r = read_line(conn.fd, line); !r) {
            logging::error(k_target, "Error reading incoming connection: " + r.error());
            // After a read error, a partial line that is valid UTF-8 is still processed. Otherwise
            // it is cleared, so parsing reports an error.
            if (!utils::is_valid_utf8(line)) line.clear();
        }
        // Removes the line feed, or the last character when the stream ended without one.
        drop_last_character(line);
        if (line == k_stop_line && shutdown->is_stopping()) {
            ::close(conn.fd);
            conn.fd = -1;
            // The thread returns, closing the listening socket, only after stop_listener has set
            // message.
            shutdown->wait_for_message();
            return;
        }
        auto command = IPCCommand::from_json(line);
        if (!command) {
            logging::report_error("Error Deserializing IPCCommand", command.error().message);
            continue;
        }
        logging::log(logging::Level::Debug, k_target, "Received command over IPC: " + command->debug());
        // Target methods run on this listener thread.
        if (std::holds_alternative<IPCCommand::Logout>(command->value)) {
            target->logout(profile);
        } else {
            target->bring_to_foreground(profile, std::get<IPCCommand::BringToForeground>(command->value));
        }
    }
}

}  // namespace

tl::expected<void, std::string> IPCProtocolHandler::start_listener(const std::string& profile,
                                                                   std::shared_ptr<CommandTarget> target) {
    logging::info(k_target, "Spawning thread for listener: " + profile);
    // One listening profile per handler; a second start is refused.
    if (m_listening_profile)
        return tl::unexpected("Cannot start listener for " + profile + ", already listening to " +
                              *m_listening_profile);
    const std::string path = socket_path(profile);
    auto addr = socket_address(path);
    // The address is checked before m_listening_profile is set, so an overlong path leaves no
    // listening state behind.
    if (!addr) return tl::unexpected(addr.error());
    m_listening_profile = profile;
    ::unlink(path.c_str());
    logging::info(k_target, "Listener starting for channel: " + path);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) utils::fatal_error("creating the instance socket failed: " + utils::os_error_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, SOMAXCONN) != 0)
        utils::fatal_error("binding the instance socket " + path + " failed: " + utils::os_error_text(errno));

    // A new Shutdown object for each start. The thread holds its own shared copy, so the object
    // outlives a later replacement.
    m_shutdown_sender = std::make_shared<Shutdown>();
    try {
        // The thread gets copies of the profile and the shared pointers, and is detached; nothing
        // joins it.
        std::thread(listener_loop, fd, profile, std::move(target), m_shutdown_sender, m_read_timeout).detach();
    } catch (const std::system_error&) {
        utils::fatal_error("failed to spawn thread");
    }
    return {};
}

void IPCProtocolHandler::stop_listener(std::string_view profile) {
    if (!m_listening_profile) {
        logging::warn(k_target, "IPC Listener not running so could not be stopped");
        return;
    }
    // Once a profile is listening, the Shutdown object exists.
    if (!m_shutdown_sender) utils::fatal_error("IPC Shutdown channel existence was already validated.");
    {
        std::lock_guard lock(m_shutdown_sender->mutex);
        // Set before the stop line is written, so the listener accepts that line as a stop.
        m_shutdown_sender->stopping = true;
    }
    // The socket comes from m_listening_profile; the profile argument appears only in the warning.
    // If the connection fails, state is still reset and the listener signalled.
    if (auto fd = connect_to(socket_path(*m_listening_profile)); !fd) {
        logging::warn(k_target, "Listener did not exist so could not stop it: " + std::string(profile));
    } else {
        Fd conn(*fd);
        if (auto w = write_all(conn.fd, k_stop_line); !w)
            logging::error(k_target, "Error sending message to self: " + w.error());
        (void)write_all(conn.fd, "\n");
    }
    m_listening_profile.reset();
    {
        std::lock_guard lock(m_shutdown_sender->mutex);
        // Set under the lock before notifying; the listener's predicate makes the order relative
        // to its wait irrelevant.
        m_shutdown_sender->message = true;
    }
    m_shutdown_sender->cv.notify_all();
}

}  // namespace varnhold::protocol
