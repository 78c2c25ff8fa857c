#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands.h"
#include "protocol/mod.h"
#include "shell/host.h"

// What this instance does with the commands that other processes of the program send through the
// single-instance socket: log the profile out and quit, or come to the front.
namespace varnhold::commands {

class InstanceTarget final : public protocol::CommandTarget {
public:
    /** `exit` ends the process (child processes first); tests replace it. */
    InstanceTarget(shell::Host& host, std::shared_ptr<ConfigLock> config, ReachabilityCheck check_reachable,
                   std::function<void(int code)> exit);

    /** Deletes the profile's credentials file and ends the process with code 0. */
    void logout(const std::string& profile) override;
    /** Shows the main window, then under the configuration's write lock navigates and minimises as asked. */
    void bring_to_foreground(const std::string& profile,
                             const protocol::IPCCommand::BringToForeground& command) override;

private:
    shell::Host& m_host;
    std::shared_ptr<ConfigLock> m_config;
    ReachabilityCheck m_check_reachable;
    std::function<void(int)> m_exit;
};

}  // namespace varnhold::commands
