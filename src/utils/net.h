#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace varnhold::utils {

/**
 * Whether a TCP connection to `host` (a name or an address) on `port` opens within `time_limit`,
 * name resolution included. The connection is closed at once; nothing is sent. Every failure
 * (no name, refused, timed out) is simply false.
 */
bool tcp_connects(std::string_view host, std::uint16_t port, std::chrono::milliseconds time_limit);

}  // namespace varnhold::utils
