#pragma once

// A scripted HTTP proxy on 127.0.0.1 for tests: records what each connection sends up to its first
// blank line, answers with scripted pieces, then relays to a loopback port or closes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel_wrenfold_http_client::test {

struct ProxyScript {
    /** Waited before the reply is sent. */
    int hold_ms = 0;
    /** Sent one after another, each in its own write. */
    std::vector<std::string> reply;
    /** Waited between two pieces of the reply. */
    int gap_ms = 5;
    /** After the reply: relay to 127.0.0.1:relay_port, or close when 0. */
    std::uint16_t relay_port = 0;
};

class ScriptedProxy final {
public:
    explicit ScriptedProxy(ProxyScript script);
    ~ScriptedProxy();

    std::uint16_t port() const noexcept { return m_port; }
    /** The bytes each connection sent up to and including its first blank line. */
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int fd);

    ProxyScript m_script;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace qel_wrenfold_http_client::test
